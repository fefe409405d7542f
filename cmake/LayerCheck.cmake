# Fails the build when a source includes a folder above its own layer, or a
# library header outside the sources allowed to use it. Run in script mode:
#   cmake -DROVIAL_SOURCE_DIR=<repo> -DSTAMP=<file> -P LayerCheck.cmake
#
# Layers, lowest first; a folder may include its own and lower ones:
#   sys < console < cert < zenoh < ssh < robot < robot_server < firmware
#       < doctor < cli
# sys and console see only rovial/errors.hpp of the root (console also the
# constants); CLI11 is for cli/ and the entry alone, libssh for ssh/*.cpp.

set(_layers sys console cert zenoh ssh robot robot_server firmware doctor cli)
set(_errors "")
file(GLOB_RECURSE _sources "${ROVIAL_SOURCE_DIR}/rovial/*.hpp" "${ROVIAL_SOURCE_DIR}/rovial/*.cpp")
foreach(_file IN LISTS _sources)
  file(RELATIVE_PATH _rel "${ROVIAL_SOURCE_DIR}/rovial" "${_file}")
  string(REGEX MATCH "^[a-z_]+/" _folder "${_rel}")
  string(REGEX REPLACE "/$" "" _folder "${_folder}")
  file(STRINGS "${_file}" _includes REGEX "^#include [<\"]")
  list(FIND _layers "${_folder}" _own)
  foreach(_line IN LISTS _includes)
    if(_line MATCHES "^#include \"rovial/([a-z_]+)/")
      set(_target "${CMAKE_MATCH_1}")
      list(FIND _layers "${_target}" _level)
      if(_own GREATER_EQUAL 0 AND _level GREATER _own)
        list(APPEND _errors "${_rel}: ${_line} (${_folder} may not include ${_target})")
      endif()
      if(_folder STREQUAL "" AND _level GREATER_EQUAL 0 AND NOT _rel MATCHES "^(manager_cli|main|rovial)\\.")
        # Root modules (constants, errors) are below every folder; the entry and
        # the umbrella header rovial.hpp are above them all.
        list(APPEND _errors "${_rel}: ${_line} (root modules include no folder)")
      endif()
    elseif(_line MATCHES "^#include \"rovial/([a-z_]+)\\.hpp\"")
      set(_target "${CMAKE_MATCH_1}")
      if(_folder STREQUAL "sys" AND NOT _target STREQUAL "errors")
        list(APPEND _errors "${_rel}: ${_line} (sys knows nothing of robots)")
      endif()
      if(_folder STREQUAL "console" AND NOT _target MATCHES "^(errors|constants)$")
        list(APPEND _errors "${_rel}: ${_line} (console sees only errors and constants of the root)")
      endif()
    elseif(_line MATCHES "^#include <CLI/")
      if(NOT _folder STREQUAL "cli" AND NOT _rel STREQUAL "manager_cli.cpp")
        list(APPEND _errors "${_rel}: ${_line} (CLI11 belongs to cli/)")
      endif()
    elseif(_line MATCHES "^#include <libssh/")
      if(NOT _rel MATCHES "^ssh/.*\\.cpp$")
        list(APPEND _errors "${_rel}: ${_line} (libssh stays inside ssh/*.cpp)")
      endif()
    endif()
  endforeach()
endforeach()
if(_errors)
  list(JOIN _errors "\n  " _text)
  message(FATAL_ERROR "Layer rule broken:\n  ${_text}")
endif()
file(WRITE "${STAMP}" "ok\n")
