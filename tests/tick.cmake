# The chat node's tick and its presence from discovery and the relay: injected clocks,
# channels and the relay test server on 127.0.0.1.
tessaro_add_test(test_node_tick SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_tick.cpp TIMEOUT 120)
tessaro_add_test(test_node_presence SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_presence.cpp TIMEOUT 120)

# Two nodes in network namespaces the test makes itself: the node probe runs one node
# with real discovery in each, so the test holds the discovery ports.
add_executable(node_probe ${CMAKE_CURRENT_SOURCE_DIR}/support/node_probe/main.cpp)
target_link_libraries(node_probe PRIVATE tessaro_core tessaro_warnings)
target_include_directories(node_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
tessaro_add_test(test_node_netns SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_netns.cpp
  TIMEOUT 180 RESOURCE_LOCK lan-discovery-ports)
add_dependencies(${test_node_netns_target} node_probe)
target_compile_definitions(${test_node_netns_target} PRIVATE TESSARO_NODE_PROBE="$<TARGET_FILE:node_probe>")

# A node probe in loopback mode (127.0.0.1 only, no discovery) as a peer process of a node
# in the test: a peer that is frozen, a probe that stops with channels and hellos open.
tessaro_add_test(test_node_process SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_process.cpp TIMEOUT 180)
add_dependencies(${test_node_process_target} node_probe)
target_compile_definitions(${test_node_process_target} PRIVATE TESSARO_NODE_PROBE="$<TARGET_FILE:node_probe>")
