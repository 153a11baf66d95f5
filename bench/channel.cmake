# Secure channel throughput (two processes over loopback TCP) and handshakes per second.
tessaro_add_bench(bench_channel SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_channel.cpp)
