# The desktop shell (window, tray, badge, notices; one run on a session bus of its own with a
# notification server of the test's) and the sounds (channels, ringtones, call sounds, the
# assets made at build time; the host's player with Qt Multimedia).
tessaro_add_test(test_desktop_shell SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_desktop_shell.cpp
  LIBS tessaro_appcore tessaro_host TIMEOUT 180)
find_program(TESSARO_DBUS_RUN_SESSION dbus-run-session)
if(TESSARO_DBUS_RUN_SESSION)
  add_test(NAME desktop_shell_dbus
    COMMAND ${TESSARO_DBUS_RUN_SESSION} -- $<TARGET_FILE:${test_desktop_shell_target}> test_desktop_shell noticesOverTheSessionBus)
  set_tests_properties(desktop_shell_dbus PROPERTIES TIMEOUT 180
    ENVIRONMENT "${TESSARO_TEST_ENV};TESSARO_PRIVATE_BUS=1")
endif()
tessaro_add_test(test_sounds SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_sounds.cpp
  LIBS tessaro_appcore tessaro_host TIMEOUT 180
  ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/multimedia_leaks.supp:print_suppressions=0")
target_compile_definitions(${test_sounds_target} PRIVATE TESSARO_SOUND_DIR="${TESSARO_SOUND_DIR}")
add_dependencies(${test_sounds_target} app_data)
