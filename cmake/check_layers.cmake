# Fails when a source file of the service includes a header of a layer above its own.
# Run as: cmake -DROOT=<folder holding the layer folders> -P check_layers.cmake
# The layers and their arrows are those of cmake/layers.cmake.
if(NOT ROOT)
  message(FATAL_ERROR "set ROOT to the folder holding base/, json/, plan/, llm/, http/, main/")
endif()

get_filename_component(ROOT "${ROOT}" ABSOLUTE)

include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")
foreach(layer IN LISTS layers)
  list(APPEND allowed_${layer} ${layer})  # a layer includes its own headers
endforeach()

set(violations "")
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE sources "${ROOT}/${layer}/*.hpp" "${ROOT}/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      string(REGEX MATCH "^[^/]+" target "${header}")
      if(NOT header MATCHES "/")
        continue()  # a same-folder include without a path; not used in this tree
      endif()
      list(FIND layers "${target}" known)
      if(known EQUAL -1)
        continue()  # not a layer of the service
      endif()
      list(FIND allowed_${layer} "${target}" ok)
      if(ok EQUAL -1)
        file(RELATIVE_PATH shown "${ROOT}" "${source}")
        string(APPEND violations "  ${shown} (${layer}) includes ${header} (${target})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "includes that go up a layer:\n${violations}")
endif()
message(STATUS "layers: every include goes down or stays in its layer")
