# The shape of the build: the order of the core's concerns and no include that climbs out of
# its folder (support/check_layers.cmake says the rules).
add_test(NAME check_layers
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_layers.cmake)
set_tests_properties(check_layers PROPERTIES TIMEOUT 60)

# The app's texts: every Vietnamese text of ui/ goes through qsTr, tr or translate unless
# it is for the log (support/check_texts.cpp says the rule; support/texts_allowed.txt the
# few exceptions).
add_executable(check_texts support/check_texts.cpp)
set_target_properties(check_texts PROPERTIES AUTOMOC OFF)
add_test(NAME check_texts
  COMMAND check_texts ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support/texts_allowed.txt)
set_tests_properties(check_texts PROPERTIES TIMEOUT 60)
