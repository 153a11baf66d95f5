# LAN discovery: UDP announcements and multicast DNS.
# The unit tests run on a simulated network; the namespace test runs the probe program in
# network namespaces it creates itself and therefore holds the discovery ports.
tessaro_add_test(test_discovery SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_discovery.cpp TIMEOUT 120)
tessaro_add_test(test_discovery_mdns SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_discovery_mdns.cpp TIMEOUT 120)

add_executable(discovery_probe ${CMAKE_CURRENT_SOURCE_DIR}/support/discovery_probe/main.cpp)
target_link_libraries(discovery_probe PRIVATE tessaro_core tessaro_warnings)
target_include_directories(discovery_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)

tessaro_add_test(test_discovery_netns SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_discovery_netns.cpp
  TIMEOUT 180 RESOURCE_LOCK lan-discovery-ports)
add_dependencies(${test_discovery_netns_target} discovery_probe)
target_compile_definitions(${test_discovery_netns_target} PRIVATE
  TESSARO_DISCOVERY_PROBE="$<TARGET_FILE:discovery_probe>")
