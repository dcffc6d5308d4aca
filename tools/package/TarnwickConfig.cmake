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

# The file is included in the caller's scope: whether it finds the bundle or
# refuses, it leaves none of its own variables there.
macro(_tarnwick_forget)
  foreach(_tarnwick_var _tarnwick_root _tarnwick_target _tarnwick_arch _tarnwick_dir
                        _tarnwick_implib _tarnwick_dll _tarnwick_file _tarnwick_missing _tarnwick_lang
                        _tarnwick_flags)
    unset(${_tarnwick_var})
  endforeach()
  unset(_tarnwick_var)
endmacro()
macro(_tarnwick_refuse why)
  set(Tarnwick_FOUND FALSE)
  set(Tarnwick_NOT_FOUND_MESSAGE "${why}")
  _tarnwick_forget()
  return()
endmacro()

if(NOT WIN32)
  _tarnwick_refuse("Tarnwick.dll is a Windows library; this project does not build for Windows")
endif()

# The pointer size alone would give an ARM64 project the x64 files, which
# link and fail only when the host loads the DLL. The compiler's own target
# is the surest name of the processor; CMAKE_SYSTEM_PROCESSOR comes next
# (on Windows it names the machine CMake runs on, hence the pointer size
# still chooses between x86 and x64). A toolchain that names neither is
# taken at its pointer size.
# A GNU-style driver (clang or gcc for *-windows-gnu) has no architecture
# id: its target triple names the processor, as the toolchain sets it or as
# the compiler reports it.
set(_tarnwick_target "")
foreach(_tarnwick_lang CXX C)
  if(NOT _tarnwick_target AND CMAKE_${_tarnwick_lang}_COMPILER_ARCHITECTURE_ID)
    set(_tarnwick_target "${CMAKE_${_tarnwick_lang}_COMPILER_ARCHITECTURE_ID}")
  endif()
  if(NOT _tarnwick_target AND CMAKE_${_tarnwick_lang}_COMPILER_TARGET)
    string(REGEX REPLACE "-.*" "" _tarnwick_target "${CMAKE_${_tarnwick_lang}_COMPILER_TARGET}")
  endif()
  if(NOT _tarnwick_target AND CMAKE_${_tarnwick_lang}_COMPILER
     AND CMAKE_${_tarnwick_lang}_COMPILER_ID MATCHES "^(GNU|Clang)$"
     AND NOT CMAKE_${_tarnwick_lang}_SIMULATE_ID STREQUAL "MSVC")
    separate_arguments(_tarnwick_flags UNIX_COMMAND
                       "${CMAKE_${_tarnwick_lang}_COMPILER_ARG1} ${CMAKE_${_tarnwick_lang}_FLAGS}")
    execute_process(COMMAND ${CMAKE_${_tarnwick_lang}_COMPILER} ${_tarnwick_flags} -dumpmachine
                    OUTPUT_VARIABLE _tarnwick_target ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE "-.*" "" _tarnwick_target "${_tarnwick_target}")
  endif()
endforeach()
if(NOT _tarnwick_target)
  set(_tarnwick_target "${CMAKE_SYSTEM_PROCESSOR}")
endif()
string(TOUPPER "${_tarnwick_target}" _tarnwick_target)
if(_tarnwick_target AND NOT _tarnwick_target MATCHES "^(AMD64|X86_64|X64|X86|I[3-6]86)$")
  _tarnwick_refuse("Tarnwick.dll is built for x86 and x64 only; this project targets ${_tarnwick_target}")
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

# Refused after the loop, not in it: a foreach restores its variable as it
# is left, which would undo the forgetting.
set(_tarnwick_missing "")
foreach(_tarnwick_file "${_tarnwick_root}/include/tarnwick.h" "${_tarnwick_implib}" "${_tarnwick_dll}")
  if(NOT EXISTS "${_tarnwick_file}")
    list(APPEND _tarnwick_missing "${_tarnwick_file}")
  endif()
endforeach()
if(_tarnwick_missing)
  _tarnwick_refuse("the bundle in ${_tarnwick_root} lacks ${_tarnwick_missing} (${_tarnwick_arch})")
endif()

if(NOT TARGET Tarnwick::Tarnwick)
  add_library(Tarnwick::Tarnwick SHARED IMPORTED)
  set_target_properties(Tarnwick::Tarnwick PROPERTIES
    IMPORTED_LOCATION "${_tarnwick_dll}"
    IMPORTED_IMPLIB "${_tarnwick_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_tarnwick_root}/include")
endif()
set(Tarnwick_ARCH ${_tarnwick_arch})
_tarnwick_forget()
