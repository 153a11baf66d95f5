# The fuzz corpora, replayed as ordinary tests: each fuzz target is built once more with a
# small driver instead of libFuzzer (tests/fuzz/replay_main.cpp) and fed its committed seeds
# (tests/fuzz/seeds/<target>/) and a fixed set of mutations of them. On by default in the
# sanitizer build, where the sanitizers watch every input.
option(TESSARO_FUZZ_REPLAY "Replay the fuzz corpora as tests" ${TESSARO_SANITIZE})
if(TESSARO_FUZZ_REPLAY AND NOT TESSARO_FUZZ)
  include(${CMAKE_CURRENT_SOURCE_DIR}/fuzz/targets.cmake)
  # The driver, compiled once (it holds main()).
  add_library(tessaro_fuzz_replay STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(tessaro_fuzz_replay PRIVATE tessaro_warnings)
  foreach(name ${TESSARO_FUZZ_TARGETS})
    set(src ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.cpp)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name})
    if(NOT IS_DIRECTORY ${seeds})
      message(FATAL_ERROR "fuzz target ${name} has no seed corpus in ${seeds}")
    endif()
    add_executable(replay_${name} ${src})
    target_include_directories(replay_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
    target_link_libraries(replay_${name} PRIVATE tessaro_fuzz_replay tessaro_testsupport tessaro_core tessaro_warnings Qt6::Gui)
    if(name MATCHES "^fuzz_app_")
      target_link_libraries(replay_${name} PRIVATE tessaro_appcore PkgConfig::GST)
    endif()
    add_test(NAME replay_${name} COMMAND ${TESSARO_TEST_LAUNCHER} $<TARGET_FILE:replay_${name}> -mutations=300 ${seeds})
    set_tests_properties(replay_${name} PROPERTIES TIMEOUT 300 LABELS fuzz ENVIRONMENT "${TESSARO_TEST_ENV}")
  endforeach()
endif()
