# People: peer addresses, the own QR code, adding a person, the group member dialogs and
# the contacts and calls panes (QML from the app's module; zbarimg reads the drawn codes).
tessaro_add_test(test_people SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_people.cpp
  LIBS tessaro_appcore TIMEOUT 240)
