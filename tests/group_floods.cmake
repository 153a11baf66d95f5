# Group floods from a peer after a valid hello, beside an honest peer's pings.
tessaro_add_test(test_group_floods SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_group_floods.cpp TIMEOUT 600)
