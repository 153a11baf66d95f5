# Shared views and helpers: the widgets module, its QML views and the node's picture queries.
tessaro_add_test(test_widgets SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_widgets.cpp
  LIBS tessaro_appcore TIMEOUT 120)
