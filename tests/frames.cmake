# Frames, the JSON codec, transports, identity and the application log.
tessaro_add_test(test_protocol SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_protocol.cpp TIMEOUT 120)
tessaro_add_test(test_transport SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_transport.cpp TIMEOUT 120)
tessaro_add_test(test_identity SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_identity.cpp TIMEOUT 120)
tessaro_add_test(test_app_log SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_app_log.cpp TIMEOUT 120)
