# The app shell and the host program: single instance, colours and theme, start-up.
tessaro_add_test(test_single_instance SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_single_instance.cpp
  LIBS tessaro_appcore TIMEOUT 120)
tessaro_add_test(test_theme SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_theme.cpp
  LIBS tessaro_appcore TIMEOUT 120)
target_compile_definitions(test_theme PRIVATE TESSARO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# Runs the app in the test process and, for the host's own behaviour, the real program.
tessaro_add_test(test_app_startup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_app_startup.cpp
  LIBS tessaro_appcore tessaro_host TIMEOUT 300 RESOURCE_LOCK tessaro_app)
target_compile_definitions(test_app_startup PRIVATE TESSARO_RUNNER_DIR="${PROJECT_BINARY_DIR}/runner")
add_dependencies(test_app_startup Tessaro app)
