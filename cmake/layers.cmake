# The library's layers, from the bottom: the platform layer; the binary
# interface header (include/) and the lock ranks, which every layer above shares; the
# channel (one port and its threads); the driver (handles, queue,
# properties); the boundary (the DLL's exported functions). Each layer's
# sources compile against a view of the tree that holds only its own folder
# and what lies below it, so an include that reaches up a layer fails the
# build with "No such file" instead of passing unnoticed. Tests and tools
# see the whole tree.
#
# A view is a folder of symbolic links under the build tree. Where links
# cannot be made (Windows without the right to make them), the view falls
# back to the whole tree and the layering ctest alone guards the rule.

set(TARNWICK_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)

# tarnwick_layer_view(<target> <path>...): <target> compiles against a view
# holding the given files and folders, named relative to the project.
function(tarnwick_layer_view target)
  set(view ${TARNWICK_LAYERS_DIR}/${target})
  file(REMOVE_RECURSE ${view})
  set(linked TRUE)
  foreach(path IN LISTS ARGN)
    get_filename_component(parent ${view}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${view}/${path} RESULT failed SYMBOLIC)
    if(failed)
      set(linked FALSE)
    endif()
  endforeach()
  if(NOT linked)
    message(STATUS "${target}: no symbolic links here, so it sees the whole tree")
    set(view ${CMAKE_SOURCE_DIR})
  endif()
  set_property(TARGET ${target} PROPERTY TARNWICK_VIEW ${view})
  get_target_property(kind ${target} TYPE)
  if(NOT kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} PRIVATE ${view})
  endif()
endfunction()

# A header-only layer has no sources of its own to compile, so each of its
# headers is compiled alone against the layer's view: a header that includes
# something above its layer fails the build there.
function(tarnwick_check_headers target)
  get_target_property(view ${target} TARNWICK_VIEW)
  set(sources "")
  foreach(header IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER ${header} name)
    set(source ${TARNWICK_LAYERS_DIR}/checks/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(${target}_headers OBJECT ${sources})
  target_include_directories(${target}_headers PRIVATE ${view})
endfunction()
