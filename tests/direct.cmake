# Direct texts and direct file transfer between two nodes on 127.0.0.1.
tessaro_add_test(test_direct_text
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_direct_text.cpp
  TIMEOUT 240)
tessaro_add_test(test_direct_files
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_direct_files.cpp
  TIMEOUT 300)
tessaro_add_test(test_direct_receiving
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_direct_receiving.cpp
  TIMEOUT 120)
tessaro_add_test(test_direct_wire
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_direct_wire.cpp
  TIMEOUT 120)
