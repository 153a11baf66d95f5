# The chat node's core: life cycle, peer table and channels, dispatch.
tessaro_add_test(test_chat_node SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_chat_node.cpp TIMEOUT 240)
