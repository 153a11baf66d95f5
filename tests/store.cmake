# Settings and the chat store.
tessaro_add_test(test_settings SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_settings.cpp TIMEOUT 120)
tessaro_add_test(test_store SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_store.cpp TIMEOUT 180)

# Crash consistency: a writer process killed with SIGKILL at random moments.
add_executable(store_crash_writer ${CMAKE_CURRENT_SOURCE_DIR}/support/store_crash_writer/main.cpp)
target_link_libraries(store_crash_writer PRIVATE tessaro_testsupport tessaro_core tessaro_warnings)
tessaro_add_test(test_store_crash SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_store_crash.cpp TIMEOUT 600)
add_dependencies(${test_store_crash_target} store_crash_writer)
target_compile_definitions(${test_store_crash_target} PRIVATE STORE_CRASH_WRITER="$<TARGET_FILE:store_crash_writer>")
