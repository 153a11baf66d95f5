# The home page: layout and navigation, the conversation list and its model, the menus
# and actions, the shortcut dispatcher (QML from the app's module, nodes on loopback).
tessaro_add_test(test_home_page SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_home_page.cpp
  LIBS tessaro_appcore TIMEOUT 300)
