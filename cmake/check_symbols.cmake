# Fails when a layer library uses a function or object that only a layer above its own defines:
# what the linker would resolve, read from the libraries' symbol tables (nm), so a call up a layer
# is caught even where no include announced it.
# Run as: cmake -DNM=<nm> -DLIBS=<folder of libzedored_<layer>.a> -P check_symbols.cmake
#     (the symbol tables are written beside the libraries, never into the folder it is run from)
#     or: cmake -DFIXTURE=<folder of <layer>.nm, nm's output> -P check_symbols.cmake
# The layers and their arrows are those of cmake/layers.cmake.
cmake_policy(SET CMP0057 NEW)
include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")

# The service's own symbols only (namespace zedored, as mangled names hold it).
foreach(layer IN LISTS layers)
  if(FIXTURE)
    set(table "${FIXTURE}/${layer}.nm")
  else()
    set(table "${LIBS}/symbols-${layer}.nm")
    execute_process(COMMAND ${NM} "${LIBS}/libzedored_${layer}.a" OUTPUT_FILE "${table}"
                    RESULT_VARIABLE listed)
    if(NOT listed EQUAL 0)
      message(FATAL_ERROR "${NM} could not read ${LIBS}/libzedored_${layer}.a")
    endif()
  endif()
  file(STRINGS "${table}" lines REGEX "^[0-9a-f ]+ [A-Za-z] [^ ]*7zedored")
  set(defined_${layer} "")
  set(used_${layer} "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^[0-9a-f ]+ ([A-Za-z]) ([^ ]+)" _ "${line}")
    if(CMAKE_MATCH_1 STREQUAL "U")
      list(APPEND used_${layer} "${CMAKE_MATCH_2}")
    else()
      list(APPEND defined_${layer} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endforeach()

set(violations "")
foreach(layer IN LISTS layers)
  set(reachable "${defined_${layer}}")
  foreach(below IN LISTS allowed_${layer})
    list(APPEND reachable ${defined_${below}})
  endforeach()
  list(REMOVE_DUPLICATES used_${layer})
  foreach(symbol IN LISTS used_${layer})
    if(symbol IN_LIST reachable)
      continue()
    endif()
    foreach(other IN LISTS layers)
      if(symbol IN_LIST defined_${other})
        string(APPEND violations "  ${layer} uses ${symbol}, defined in ${other}\n")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "symbols that go up a layer:\n${violations}")
endif()
message(STATUS "layers: every symbol a layer uses is its own or a lower layer's")
