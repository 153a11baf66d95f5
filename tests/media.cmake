# The media library of a conversation (QML from the app's module).
tessaro_add_test(test_media_library SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_media_library.cpp
  LIBS tessaro_appcore TIMEOUT 180)
# The picture viewer.
tessaro_add_test(test_image_viewer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_image_viewer.cpp
  LIBS tessaro_appcore TIMEOUT 180)
