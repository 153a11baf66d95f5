# The chat node's tick and its presence from discovery and the relay: injected clocks,
# channels and the relay test server on 127.0.0.1.
tessaro_add_test(test_node_tick SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_tick.cpp TIMEOUT 120)
tessaro_add_test(test_node_presence SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_presence.cpp TIMEOUT 120)
