# Direct file transfer between two chat nodes in two processes on loopback, beside raw TCP and
# the in-process hash + AEAD rate; and the round trip of text messages.
tessaro_add_bench(bench_direct SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_direct.cpp)
