# The home page's conversation list: the refresh after a change of one conversation and
# the search filter per key, on 1,000 conversations and 100,000 items.
tessaro_add_bench(bench_home SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_home.cpp LIBS tessaro_appcore)
