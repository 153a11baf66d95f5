# People: peer addresses, the own QR code, adding a person, the group member dialogs and
# the contacts and calls panes (QML from the app's module; zbarimg reads the drawn codes).
tessaro_add_test(test_people SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_people.cpp
  LIBS tessaro_appcore TIMEOUT 240)
# The contacts and calls panes on the home page (QML from the app's module, nodes on loopback).
tessaro_add_test(test_people_panes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_people_panes.cpp
  LIBS tessaro_appcore TIMEOUT 240)
