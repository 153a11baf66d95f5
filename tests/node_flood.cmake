# Two peers at one node, one of them flooding it with control messages.
tessaro_add_test(test_node_flood SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_flood.cpp TIMEOUT 240)
# Strangers who hold hellos, links and transfers; acknowledgements only of what was written.
tessaro_add_test(test_node_strangers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_strangers.cpp TIMEOUT 240)
