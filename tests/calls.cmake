# Call signalling: the call vocabulary, and calls between nodes on 127.0.0.1.
tessaro_add_test(test_calls SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_calls.cpp TIMEOUT 60)
tessaro_add_test(test_node_calls SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_node_calls.cpp TIMEOUT 240)
# The call controller on a scripted media engine between nodes on 127.0.0.1, and the call
# overlay's rules and views.
tessaro_add_test(test_call_controller SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_call_controller.cpp
  LIBS tessaro_appcore TIMEOUT 180)
tessaro_add_test(test_call_overlay SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_call_overlay.cpp
  LIBS tessaro_appcore Qt6::Multimedia TIMEOUT 180
  ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/multimedia_leaks.supp:print_suppressions=0")
# Real calls on the GStreamer engine between nodes on 127.0.0.1 (test sources, loopback ICE).
# The plug-in registry is kept in the build folder; its first scan is slow.
tessaro_add_test(test_gst_call SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_gst_call.cpp
  LIBS tessaro_appcore Qt6::Multimedia TIMEOUT 300
  ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/gstreamer_leaks.supp:print_suppressions=0"
      "GST_REGISTRY=${CMAKE_BINARY_DIR}/gst-registry.bin")
# It checks sources through gst_media.h, so it sees GStreamer's headers and libraries.
target_include_directories(${test_gst_call_target} SYSTEM PRIVATE ${GST_INCLUDE_DIRS})
target_link_libraries(${test_gst_call_target} PRIVATE ${GST_LINK_LIBRARIES})
# The call probe: a node answering calls on the GStreamer engine, as a peer process that
# the test can make vanish.
add_executable(call_probe ${CMAKE_CURRENT_SOURCE_DIR}/support/call_probe/main.cpp)
target_link_libraries(call_probe PRIVATE tessaro_appcore Qt6::Multimedia Qt6::Test tessaro_warnings)
target_include_directories(call_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
add_dependencies(${test_gst_call_target} call_probe)
target_compile_definitions(${test_gst_call_target} PRIVATE TESSARO_CALL_PROBE="$<TARGET_FILE:call_probe>")
# Two call probes in network namespaces the test makes itself (real discovery, ICE over the
# namespaces' own link): a video call showing the call overlay under Xvfb, with screenshots
# of the incoming card and the call stage when TESSARO_LOOK_DIR is set; a voice call on two
# PulseAudio servers of the test's own (voice both ways, mute, hang-up); no microphone and
# no camera. Skips without root or the ip tool, the sound cases without PulseAudio.
tessaro_add_test(test_gst_call_netns SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_gst_call_netns.cpp
  TIMEOUT 420 RESOURCE_LOCK lan-discovery-ports
  ENV "GST_REGISTRY=${CMAKE_BINARY_DIR}/gst-registry.bin"
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/gstreamer_leaks.supp:print_suppressions=0")
add_dependencies(${test_gst_call_netns_target} call_probe)
target_compile_definitions(${test_gst_call_netns_target} PRIVATE TESSARO_CALL_PROBE="$<TARGET_FILE:call_probe>")
# Each real call runs two call probes (and two sound servers) against a clock of its own:
# ctest counts them as three processes, so fewer programs run beside them.
set_tests_properties(test_gst_call test_gst_call_netns PROPERTIES PROCESSORS 3)
