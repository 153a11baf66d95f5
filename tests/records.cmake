# Records and their JSON forms, contact cards, reaction records, signed groups.
tessaro_add_test(test_reactions SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_reactions.cpp TIMEOUT 120)
tessaro_add_test(test_models SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_models.cpp TIMEOUT 60)
tessaro_add_test(test_contact_card SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_contact_card.cpp TIMEOUT 60)
tessaro_add_test(test_groups SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_groups.cpp TIMEOUT 120)
