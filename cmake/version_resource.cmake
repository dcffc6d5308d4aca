# A version resource for a Windows binary, from the project's one version
# number (read from the public header by the top CMakeLists.txt), so that
# support can tell which build is on a till and Windows Installer can order
# two builds by their file version.
#
#   tarnwick_version_resource(TARGET DESCRIPTION)
#
# DESCRIPTION is the file description; the architecture is appended to it.
set(TARNWICK_COPYRIGHT "Copyright (C) 2027 the Tarnwick developers")

function(tarnwick_version_resource target description)
  get_target_property(kind ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(kind STREQUAL "EXECUTABLE")
    set(TARNWICK_RC_TYPE VFT_APP)
    set(TARNWICK_RC_FILE ${name}.exe)
  else()
    set(TARNWICK_RC_TYPE VFT_DLL)
    set(TARNWICK_RC_FILE ${name}.dll)
  endif()
  set(TARNWICK_RC_INTERNAL ${name})
  set(TARNWICK_RC_DESCRIPTION "${description} (${TARNWICK_ARCH})")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
