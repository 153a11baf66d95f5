# Search folding, media listing, transcript, updater, error reports and app-lock hashing.
tessaro_add_test(test_search SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_search.cpp TIMEOUT 60)
tessaro_add_test(test_media SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_media.cpp TIMEOUT 60)
tessaro_add_test(test_transcript SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_transcript.cpp TIMEOUT 60)
tessaro_add_test(test_app_lock SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_app_lock.cpp TIMEOUT 120)
tessaro_add_test(test_updater SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_updater.cpp TIMEOUT 120)
tessaro_add_test(test_error_report SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_error_report.cpp TIMEOUT 120)
