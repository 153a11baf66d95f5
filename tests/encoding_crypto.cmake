# Byte encodings, the JSON helpers, the cryptographic primitives and the wire labels.
tessaro_add_test(test_encoding SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_encoding.cpp TIMEOUT 60)
tessaro_add_test(test_json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_json.cpp TIMEOUT 60)
tessaro_add_test(test_crypto SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_crypto.cpp TIMEOUT 120)
