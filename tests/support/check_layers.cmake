# The shape of the build, checked from the sources: cmake -DROOT=<checkout> -P check_layers.cmake
#
# The layer targets (base <- platform <- core <- app <- host) each expose one include folder,
# so an include across them fails to build. Inside the core every concern is a folder of
# src/ and sees all of them; the order between them is kept here:
#
#   wire <- records <- store <- lan, relay, services <- node
#
# A concern includes its own headers and those of the concerns before it, never one after
# it nor a neighbour of the same rank ("lan/..." from relay). And no include climbs with
# "../" out of the folder it belongs to (a concern of the core, or a layer), which would
# pass by both rules.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<checkout> -P check_layers.cmake")
endif()

set(rank_wire 0)
set(rank_records 1)
set(rank_store 2)
set(rank_lan 3)
set(rank_relay 3)
set(rank_services 3)
set(rank_node 4)
set(concerns wire records store lan relay services node)

set(violations "")
set(checked 0)

# Every include of `file`, as a list of the names between the quotes or brackets.
function(includes_of file out)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# A relative include of `file` that leaves `home` (a folder) is a violation.
function(check_relative file name home)
  if(NOT name MATCHES "(^|/)\\.\\.(/|$)")
    return()
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  get_filename_component(target "${dir}/${name}" ABSOLUTE)
  string(LENGTH "${home}/" length)
  string(SUBSTRING "${target}" 0 ${length} start)
  if(NOT start STREQUAL "${home}/")
    file(RELATIVE_PATH shown "${ROOT}" "${file}")
    file(RELATIVE_PATH folder "${ROOT}" "${home}")
    set(violations "${violations}${shown}: \"${name}\" climbs out of ${folder}/\n" PARENT_SCOPE)
  endif()
endfunction()

# The core: one folder per concern.
foreach(concern IN LISTS concerns)
  set(home "${ROOT}/core/src/${concern}")
  file(GLOB_RECURSE sources "${home}/*.h" "${home}/*.cpp")
  foreach(file IN LISTS sources)
    math(EXPR checked "${checked} + 1")
    includes_of("${file}" names)
    foreach(name IN LISTS names)
      check_relative("${file}" "${name}" "${home}")
      if(name MATCHES "^([a-z_]+)/")
        set(other "${CMAKE_MATCH_1}")
        if(other IN_LIST concerns AND NOT other STREQUAL concern)
          if(NOT rank_${other} LESS rank_${concern})
            file(RELATIVE_PATH shown "${ROOT}" "${file}")
            set(violations "${violations}${shown}: ${concern} includes \"${name}\" of ${other}, which is not below it\n")
          endif()
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

# The other layers: relative includes stay inside their own folder.
foreach(layer base platform ui runner)
  set(home "${ROOT}/${layer}")
  file(GLOB_RECURSE sources "${home}/*.h" "${home}/*.cpp" "${home}/*.mm")
  foreach(file IN LISTS sources)
    math(EXPR checked "${checked} + 1")
    includes_of("${file}" names)
    foreach(name IN LISTS names)
      check_relative("${file}" "${name}" "${home}")
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no sources under ${ROOT}")
endif()
if(violations)
  message(FATAL_ERROR "includes against the layers:\n${violations}")
endif()
message(STATUS "layers: ${checked} files checked")
