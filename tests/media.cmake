# The picture viewer.
tessaro_add_test(test_image_viewer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_image_viewer.cpp
  LIBS tessaro_appcore TIMEOUT 180)
