# The chat store: load time and memory of large profiles, cost of one flushed change.
tessaro_add_bench(bench_store SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_store.cpp)
