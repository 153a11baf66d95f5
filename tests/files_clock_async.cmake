# Shared pieces: files, the allocator setting, the arena of the load, clock, async helpers, per-user data protection.
tessaro_add_test(test_files SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_files.cpp TIMEOUT 60)
tessaro_add_test(test_allocator SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_allocator.cpp TIMEOUT 60)
tessaro_add_test(test_arena SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_arena.cpp TIMEOUT 60)
tessaro_add_test(test_timing SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_timing.cpp TIMEOUT 60)
tessaro_add_test(test_async SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_async.cpp TIMEOUT 60)
tessaro_add_test(test_data_protection SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_data_protection.cpp TIMEOUT 60)
