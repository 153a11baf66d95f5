# Group chats between nodes on 127.0.0.1: management, messages and catch-up.
tessaro_add_test(test_groups_node SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_groups_node.cpp TIMEOUT 300)
# Group files and group pictures between nodes on 127.0.0.1.
tessaro_add_test(test_group_files SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_group_files.cpp TIMEOUT 300)
