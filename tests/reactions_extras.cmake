# Reactions, replies and mentions, read receipts, typing and pins; forwarding, notes to self
# and contact cards; in the node, over loopback on the injected clock.
tessaro_add_test(test_node_reactions
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_reactions.cpp
  TIMEOUT 240)
tessaro_add_test(test_node_extras
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_extras.cpp
  TIMEOUT 240)
tessaro_add_test(test_node_forward
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_forward.cpp
  TIMEOUT 240)
