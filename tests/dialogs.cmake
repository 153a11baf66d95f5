# The shared dialogs and the dialog layer (QML loaded from the source folder).
tessaro_add_test(test_dialogs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_dialogs.cpp
  LIBS tessaro_appcore TIMEOUT 180)
target_compile_definitions(test_dialogs PRIVATE TESSARO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
