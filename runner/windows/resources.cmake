# tessaro_windows_resources(<out-var> VERSION <x.y.z> BUILD <n>): configures the
# program's resource script (icon 101, manifest, version block) into the binary folder
# and gives its path. The numeric version is x,y,z,n; the text version "x.y.z+n".
set(TESSARO_WINDOWS_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(tessaro_windows_resources out_var)
  cmake_parse_arguments(R "" "VERSION;BUILD" "" ${ARGN})
  if(NOT R_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "tessaro_windows_resources: VERSION must be x.y.z, not '${R_VERSION}'")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(patch ${CMAKE_MATCH_3})
  if(NOT R_BUILD MATCHES "^[0-9]+$")
    message(FATAL_ERROR "tessaro_windows_resources: BUILD must be a number, not '${R_BUILD}'")
  endif()
  set(TESSARO_RC_VERSION_NUMBERS "${major},${minor},${patch},${R_BUILD}")
  set(TESSARO_RC_VERSION_TEXT "${R_VERSION}+${R_BUILD}")
  set(TESSARO_RC_ICON "${TESSARO_WINDOWS_RESOURCE_DIR}/tessaro.ico")
  set(TESSARO_RC_MANIFEST "${TESSARO_WINDOWS_RESOURCE_DIR}/Tessaro.manifest")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/Tessaro.rc)
  configure_file(${TESSARO_WINDOWS_RESOURCE_DIR}/Tessaro.rc.in ${rc} @ONLY)
  set(${out_var} ${rc} PARENT_SCOPE)
endfunction()
