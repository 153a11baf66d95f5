# The Windows side of the OS seams (platform/windows) and the program's resource script:
# cross-compiled with mingw-w64 into windows/mingw and run under wine, with a wine
# prefix of its own in windows/wineprefix. A separate toolchain build, without the
# sanitizers of this one.
add_test(NAME test_windows_seams
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/run-under-wine.sh
          ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/windows ${PROJECT_VERSION} ${TESSARO_BUILD_NUMBER})
# One wine server per prefix: runs never overlap.
set_tests_properties(test_windows_seams PROPERTIES TIMEOUT 240 RESOURCE_LOCK wine_prefix LABELS windows)
