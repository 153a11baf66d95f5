# The chat node's core: life cycle, peer table and channels, dispatch.
tessaro_add_test(test_chat_node SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_chat_node.cpp TIMEOUT 240)
# Profile pictures; people, flags and housekeeping.
tessaro_add_test(test_node_avatar SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_avatar.cpp TIMEOUT 240)
tessaro_add_test(test_node_people SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_people.cpp TIMEOUT 240)
