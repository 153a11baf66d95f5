# The secure channel: hello handshake and encrypted records over sockets on 127.0.0.1.
tessaro_add_test(test_secure_channel
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_secure_channel.cpp
  TIMEOUT 180)
