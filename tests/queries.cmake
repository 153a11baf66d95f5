# The node's conversation queries: the conversation list, people, items, the search over
# every conversation, unread marks, the export and the network hints.
tessaro_add_test(test_conversation_queries SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_conversation_queries.cpp TIMEOUT 240)
