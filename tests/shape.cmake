# The shape of the build: the order of the core's concerns and no include that climbs out of
# its folder (support/check_layers.cmake says the rules).
add_test(NAME check_layers
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_layers.cmake)
set_tests_properties(check_layers PROPERTIES TIMEOUT 60)
