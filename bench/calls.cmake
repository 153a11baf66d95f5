# Calls on the GStreamer engine between two nodes on 127.0.0.1 (test sources, loopback ICE):
# set-up time from accept to connected and the delay of a camera frame from the source to
# the peer's renderer, beside the direct text round trip of the same run.
tessaro_add_bench(bench_calls SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_calls.cpp LIBS tessaro_appcore Qt6::Multimedia)
