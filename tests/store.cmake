# Settings and the chat store.
tessaro_add_test(test_settings SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_settings.cpp TIMEOUT 120)
tessaro_add_test(test_store SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_store.cpp TIMEOUT 180)
