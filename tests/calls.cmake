# Call signalling: the call vocabulary, and calls between nodes on 127.0.0.1.
tessaro_add_test(test_calls SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_calls.cpp TIMEOUT 60)
tessaro_add_test(test_node_calls SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_calls.cpp TIMEOUT 240)
# The call controller on a scripted media engine between nodes on 127.0.0.1, and the call
# overlay's rules and views.
tessaro_add_test(test_call_controller SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_call_controller.cpp
  LIBS tessaro_appcore TIMEOUT 180)
