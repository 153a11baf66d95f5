# The app shell and the host program: single instance, colours and theme, start-up.
tessaro_add_test(test_single_instance SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_single_instance.cpp
  LIBS tessaro_appcore TIMEOUT 120)
tessaro_add_test(test_theme SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_theme.cpp
  LIBS tessaro_appcore TIMEOUT 120)
target_compile_definitions(${test_theme_target} PRIVATE TESSARO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# Runs the app in the test process and, for the host's own behaviour, the real program.
tessaro_add_test(test_app_startup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_app_startup.cpp
  LIBS tessaro_appcore tessaro_host TIMEOUT 300 RESOURCE_LOCK ${TESSARO_APP_LOCK})
target_compile_definitions(${test_app_startup_target} PRIVATE TESSARO_RUNNER_DIR="${PROJECT_BINARY_DIR}/runner")
add_dependencies(${test_app_startup_target} Tessaro app)
# The running app's theme and shell through its real root, on a session bus of the test's
# own with a notification server (pop-ups in the theme, notice clicks, close without a
# tray, menu widths). A notice's sound loads Qt Multimedia, whose sound-server client and
# GLib keep what they allocated to the end of the process, and Qt Quick keeps the style's
# indicator pictures in its caches (support/app_shell_leaks.supp).
tessaro_add_test(test_app_shell SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_app_shell.cpp
  LIBS tessaro_appcore tessaro_host TIMEOUT 600 RESOURCE_LOCK ${TESSARO_APP_LOCK}
  ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/app_shell_leaks.supp:print_suppressions=0")
target_compile_definitions(${test_app_shell_target} PRIVATE TESSARO_RUNNER_DIR="${PROJECT_BINARY_DIR}/runner")
add_dependencies(${test_app_shell_target} Tessaro app)
# qmllint over every QML file of the app, with the module's qmldir and type information
# from the build; any warning fails it (settings and the categories left out: .qmllint.ini).
add_test(NAME qmllint_all
  COMMAND $<TARGET_FILE:Qt6::qmllint> -I ${TESSARO_QML_IMPORT_DIR} ${TESSARO_APP_QML_FILES}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(qmllint_all PROPERTIES TIMEOUT 120 ENVIRONMENT "${TESSARO_TEST_ENV}")
