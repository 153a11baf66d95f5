# The message list of a long conversation beside a plain ListView: opening, memory and
# scrolling frame times.
tessaro_add_bench(bench_message_list SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_message_list.cpp LIBS tessaro_appcore)
