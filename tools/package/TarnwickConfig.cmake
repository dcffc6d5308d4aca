# Tarnwick::Tarnwick, the imported target of the release bundle:
#
#   find_package(Tarnwick 1.0 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE Tarnwick::Tarnwick)
#
# It carries the header directory, the import library for the consumer's
# architecture (x86 or x64) and toolchain (Tarnwick.lib for Microsoft's,
# libTarnwick.dll.a for mingw-w64), and the DLL as its location, for a host
# to copy beside its executable ($<TARGET_FILE:Tarnwick::Tarnwick>).
get_filename_component(_tarnwick_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

macro(_tarnwick_refuse why)
  set(Tarnwick_FOUND FALSE)
  set(Tarnwick_NOT_FOUND_MESSAGE "${why}")
  unset(_tarnwick_root)
  return()
endmacro()

if(NOT WIN32)
  _tarnwick_refuse("Tarnwick.dll is a Windows library; this project does not build for Windows")
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_tarnwick_arch x64)
  set(_tarnwick_dir /x64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_tarnwick_arch x86)
  set(_tarnwick_dir "")
else()
  _tarnwick_refuse("no language with a known pointer size is enabled; enable CXX before find_package(Tarnwick)")
endif()

# The import library follows the ABI of the consumer's compiler, not its
# name: clang targeting *-windows-msvc links like Microsoft's, clang
# targeting *-windows-gnu like mingw.
if(MSVC OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC")
  set(_tarnwick_implib "${_tarnwick_root}/lib${_tarnwick_dir}/Tarnwick.lib")
else()
  set(_tarnwick_implib "${_tarnwick_root}/lib${_tarnwick_dir}/libTarnwick.dll.a")
endif()
set(_tarnwick_dll "${_tarnwick_root}/bin${_tarnwick_dir}/Tarnwick.dll")

foreach(_tarnwick_file "${_tarnwick_root}/include/tarnwick.h" "${_tarnwick_implib}" "${_tarnwick_dll}")
  if(NOT EXISTS "${_tarnwick_file}")
    _tarnwick_refuse("the bundle in ${_tarnwick_root} lacks ${_tarnwick_file} (${_tarnwick_arch})")
  endif()
endforeach()

if(NOT TARGET Tarnwick::Tarnwick)
  add_library(Tarnwick::Tarnwick SHARED IMPORTED)
  set_target_properties(Tarnwick::Tarnwick PROPERTIES
    IMPORTED_LOCATION "${_tarnwick_dll}"
    IMPORTED_IMPLIB "${_tarnwick_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_tarnwick_root}/include")
endif()
set(Tarnwick_ARCH ${_tarnwick_arch})
unset(_tarnwick_root)
unset(_tarnwick_arch)
unset(_tarnwick_dir)
unset(_tarnwick_implib)
unset(_tarnwick_dll)
unset(_tarnwick_file)
