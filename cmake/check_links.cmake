# Fails when a layer library, or a layer's unit test binary, links a layer above its own: the link
# graph holds the same arrows as the includes (cmake/check_layers.cmake).
# Run as: cmake -DDOT=<graph from cmake --graphviz> -P check_links.cmake
#     or: cmake -DSOURCE=<project> -DSCRATCH=<empty folder> -P check_links.cmake
#         which configures SOURCE in SCRATCH to draw the graph first.
# The layer libraries are zedored_<layer>, with the layers and arrows of cmake/layers.cmake; a
# layer's test binaries are zedored_<layer>_tests or zedored_<layer>_<what>_tests, and may link
# their layer's library and those it may use (zedored_core, which bundles every layer, only from
# main's).
include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")

if(SOURCE)
  file(REMOVE_RECURSE "${SCRATCH}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${SCRATCH}" -DZEDORED_BUILD_TESTS=ON
            "--graphviz=${SCRATCH}/links.dot"
    OUTPUT_QUIET ERROR_VARIABLE configureErrors RESULT_VARIABLE configured)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring ${SOURCE} to draw its link graph failed:\n${configureErrors}")
  endif()
  set(DOT "${SCRATCH}/links.dot")
endif()
if(NOT DOT)
  message(FATAL_ERROR "set DOT to a graph from cmake --graphviz, or SOURCE and SCRATCH")
endif()

# cmake --graphviz ends each edge with a comment naming both ends: // zedored_plan -> zedored_json
file(STRINGS "${DOT}" edges REGEX "// zedored_[a-z_]+ -> zedored_[a-z_]+$")
set(violations "")
set(seen 0)
set(seenTests 0)
foreach(edge IN LISTS edges)
  string(REGEX REPLACE ".*// (zedored_[a-z_]+) -> (zedored_[a-z_]+)$" "\\1;\\2" ends "${edge}")
  list(GET ends 0 fromName)
  list(GET ends 1 toName)
  if(toName MATCHES "_tests$")
    continue()  # a test binary's edge to itself
  endif()
  set(test FALSE)
  if(fromName MATCHES "^zedored_([a-z]+)(_[a-z]+)*_tests$")
    set(test TRUE)
    set(from "${CMAKE_MATCH_1}")
  else()
    string(REGEX REPLACE "^zedored_" "" from "${fromName}")
  endif()
  string(REGEX REPLACE "^zedored_" "" to "${toName}")
  if(test AND to STREQUAL "core")
    set(to main)  # every layer at once: as high as main
  endif()
  list(FIND layers "${from}" fromKnown)
  list(FIND layers "${to}" toKnown)
  if(fromKnown EQUAL -1 OR toKnown EQUAL -1)
    continue()  # not a layer library (zedored_core bundles them all for the tests)
  endif()
  if(test)
    math(EXPR seenTests "${seenTests} + 1")
  else()
    math(EXPR seen "${seen} + 1")
  endif()
  list(FIND allowed_${from} "${to}" ok)
  if(ok EQUAL -1 AND NOT (test AND to STREQUAL from))
    string(APPEND violations "  ${fromName} links ${toName}\n")
  endif()
endforeach()

if(violations)
  message(FATAL_ERROR "links that go up a layer:\n${violations}")
endif()
if(seen EQUAL 0)
  message(FATAL_ERROR "${DOT} shows no link between layer libraries")
endif()
if(SOURCE AND seenTests EQUAL 0)
  message(FATAL_ERROR "${DOT} shows no layer's test binary linking a layer library")
endif()
message(STATUS "layers: ${seen} links between layer libraries and ${seenTests} from their test "
               "binaries, every one going down")
