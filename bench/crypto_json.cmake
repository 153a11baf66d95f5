# Throughput of the cryptographic primitives and the JSON helpers.
tessaro_add_bench(bench_crypto SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_crypto.cpp)
tessaro_add_bench(bench_json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_json.cpp)
