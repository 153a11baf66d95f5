# The shared dialogs and the dialog layer (QML from the app's module).
tessaro_add_test(test_dialogs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_dialogs.cpp
  LIBS tessaro_appcore TIMEOUT 180)
