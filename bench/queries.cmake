# The node's conversation queries: conversation list, newest messages and the search over
# every conversation, against the store's load time.
tessaro_add_bench(bench_queries SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_queries.cpp)
