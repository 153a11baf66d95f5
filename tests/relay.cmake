# The relay link: bridge frames, sealed messages, the bridge client, two secure
# channels over relayed connections through the test relay server, and the relay
# mailbox of the chat node.
tessaro_add_test(test_bridge_protocol SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_bridge_protocol.cpp TIMEOUT 60)
tessaro_add_test(test_sealed SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_sealed.cpp TIMEOUT 120)
tessaro_add_test(test_bridge_client SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_bridge_client.cpp TIMEOUT 300)
tessaro_add_test(test_relay_channel SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_relay_channel.cpp TIMEOUT 300)
tessaro_add_test(test_relay_mailbox SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_relay_mailbox.cpp TIMEOUT 300)
