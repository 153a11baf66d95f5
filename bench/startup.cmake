# The program's start-up: launch to the first frame that shows the app, beside the smallest
# Qt Quick program's first frame in the same run (startup_anchor, started by the benchmark).
tessaro_add_bench(bench_startup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_startup.cpp)
add_executable(startup_anchor ${CMAKE_CURRENT_SOURCE_DIR}/startup_anchor.cpp)
target_link_libraries(startup_anchor PRIVATE Qt6::Quick tessaro_warnings)
add_dependencies(bench_startup startup_anchor Tessaro)
