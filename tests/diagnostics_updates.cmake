# The diagnostics dialog, the error watcher, the update dialog and the settings dialog.
tessaro_add_test(test_diagnostics SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_diagnostics.cpp
  LIBS tessaro_appcore TIMEOUT 240)
tessaro_add_test(test_update_dialog SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_update_dialog.cpp
  LIBS tessaro_appcore TIMEOUT 240)
tessaro_add_test(test_error_watcher SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_error_watcher.cpp
  LIBS tessaro_appcore tessaro_host TIMEOUT 300 RESOURCE_LOCK ${TESSARO_APP_LOCK})
target_compile_definitions(${test_error_watcher_target} PRIVATE TESSARO_RUNNER_DIR="${PROJECT_BINARY_DIR}/runner")
# The settings dialog and its sections, the privacy pieces (abuse report, stranger banner).
tessaro_add_test(test_settings_dialog SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_settings_dialog.cpp
  LIBS tessaro_appcore TIMEOUT 300)
