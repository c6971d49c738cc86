# Fails when a layer library links a layer above its own: the link graph holds the same arrows as
# the includes (cmake/check_layers.cmake).
# Run as: cmake -DDOT=<graph from cmake --graphviz> -P check_links.cmake
#     or: cmake -DSOURCE=<project> -DSCRATCH=<empty folder> -P check_links.cmake
#         which configures SOURCE in SCRATCH to draw the graph first.
# The layer libraries are zedored_<layer>, with the layers and arrows of cmake/layers.cmake.
include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")

if(SOURCE)
  file(REMOVE_RECURSE "${SCRATCH}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${SCRATCH}" -DZEDORED_BUILD_TESTS=OFF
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
file(STRINGS "${DOT}" edges REGEX "// zedored_[a-z]+ -> zedored_[a-z]+$")
set(violations "")
set(seen 0)
foreach(edge IN LISTS edges)
  string(REGEX REPLACE ".*// zedored_([a-z]+) -> zedored_([a-z]+)$" "\\1;\\2" ends "${edge}")
  list(GET ends 0 from)
  list(GET ends 1 to)
  list(FIND layers "${from}" fromKnown)
  list(FIND layers "${to}" toKnown)
  if(fromKnown EQUAL -1 OR toKnown EQUAL -1)
    continue()  # not a layer library (zedored_core bundles them all for the tests)
  endif()
  math(EXPR seen "${seen} + 1")
  list(FIND allowed_${from} "${to}" ok)
  if(ok EQUAL -1)
    string(APPEND violations "  zedored_${from} links zedored_${to}\n")
  endif()
endforeach()

if(violations)
  message(FATAL_ERROR "links that go up a layer:\n${violations}")
endif()
if(seen EQUAL 0)
  message(FATAL_ERROR "${DOT} shows no link between layer libraries")
endif()
message(STATUS "layers: ${seen} links between layer libraries, every one going down")
