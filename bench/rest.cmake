# The program at rest under Xvfb with Mesa's software renderer, each copy alone in a network
# namespace of its own: resident memory at 10 s, 60 s and after a scripted round of light
# use, and the CPU over 30 s of quiet with the composer focused and with the window hidden,
# beside the same figures of the smallest Qt Quick window with one text field (rest_anchor,
# not a benchmark itself) measured in the same run. Needs root (the namespace), xvfb-run
# and xdotool.
add_executable(rest_anchor ${CMAKE_CURRENT_SOURCE_DIR}/rest_anchor.cpp)
target_link_libraries(rest_anchor PRIVATE Qt6::Quick Qt6::QuickControls2 tessaro_warnings)
tessaro_add_bench(bench_rest SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_rest.cpp)
target_compile_definitions(bench_rest PRIVATE TESSARO_PROGRAM="$<TARGET_FILE:Tessaro>"
                                              REST_ANCHOR="$<TARGET_FILE:rest_anchor>")
add_dependencies(bench_rest Tessaro rest_anchor)
