# The conversation screen, its composer and mentions, its message list, its parts, emoji and stickers, links, the
# picture grid, attachments, paste and drop, the search in the conversation, the forward picker, the contact card
# views, the conversation details, the message menu with its reactions and the heart burst.
tessaro_add_test(test_chat_parts SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_chat_parts.cpp
  LIBS tessaro_appcore TIMEOUT 120)
tessaro_add_test(test_message_list SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_message_list.cpp
  LIBS tessaro_appcore TIMEOUT 300)
tessaro_add_test(test_picture_grid SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_picture_grid.cpp
  LIBS tessaro_appcore TIMEOUT 120)
tessaro_add_test(test_chat_view SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_chat_view.cpp
  LIBS tessaro_appcore TIMEOUT 300)
tessaro_add_test(test_conversation_in_home SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_conversation_in_home.cpp
  LIBS tessaro_appcore TIMEOUT 300)
tessaro_add_test(test_composer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_composer.cpp
  LIBS tessaro_appcore TIMEOUT 180)
# It links the host's services and with them Qt Widgets (QtTest's input then wants a QApplication), so it is
# compiled apart from the screens' programs, which run on a QGuiApplication.
tessaro_add_test(test_attachments BUNDLE tests_attachments SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_attachments.cpp
  LIBS tessaro_appcore tessaro_host TIMEOUT 300)
tessaro_add_test(test_conversation_search SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_conversation_search.cpp
  LIBS tessaro_appcore TIMEOUT 180)
tessaro_add_test(test_forward_picker SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_forward_picker.cpp
  LIBS tessaro_appcore TIMEOUT 180)
tessaro_add_test(test_contact_card_views SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_contact_card_views.cpp
  LIBS tessaro_appcore TIMEOUT 180)
tessaro_add_test(test_conversation_details SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_conversation_details.cpp
  LIBS tessaro_appcore TIMEOUT 240)
tessaro_add_test(test_message_menu SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_message_menu.cpp
  LIBS tessaro_appcore TIMEOUT 300)
tessaro_add_test(test_heart_burst SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_heart_burst.cpp
  LIBS tessaro_appcore TIMEOUT 120)
# The conversation screen inside the running app (the real host, root view, theme and node) at the window's
# opening size, in a network namespace of its own; it links the host and so runs on a QApplication of its own.
tessaro_add_test(test_conversation_in_app BUNDLE tests_conversation_app
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_conversation_in_app.cpp
  LIBS tessaro_appcore tessaro_host TIMEOUT 600 RESOURCE_LOCK ${TESSARO_APP_LOCK})
target_compile_definitions(${test_conversation_in_app_target} PRIVATE TESSARO_RUNNER_DIR="${PROJECT_BINARY_DIR}/runner")
add_dependencies(${test_conversation_in_app_target} Tessaro app)
