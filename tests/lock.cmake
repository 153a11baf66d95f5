# The lock gate, the lock curtain, the forgotten-password dialog and the password and
# recovery-code dialogs (QML from the app's module, a node on loopback, the fake clock).
tessaro_add_test(test_lock_gate SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_lock_gate.cpp
  LIBS tessaro_appcore TIMEOUT 300)
