# The bundle a host developer receives, as an install tree: the DLL, the
# public header, an import library for Microsoft's linker and one for mingw,
# a CMake package, an example host with a device configuration, and the host
# guide, the console host, a README, the change log and the modem-line shim
# for testing under Wine. The x86 files sit at the top of bin/ and lib/, where hosts have
# always found them; the x64 build installs its own under bin/x64 and
# lib/x64 of the same tree. tools/package/make-package installs both builds
# and zips the result.
if(NOT WIN32)
  return()
endif()

option(TARNWICK_MSVC_IMPORT_LIB "Make Tarnwick.lib for Microsoft's linker (needs llvm-dlltool)" ON)

set(TARNWICK_IMPORT_DIR ${CMAKE_BINARY_DIR}/import)
set(TARNWICK_IMPORTS_DEF ${TARNWICK_IMPORT_DIR}/Tarnwick.imports.def)
configure_file(${CMAKE_SOURCE_DIR}/tools/package/Tarnwick.imports.def.in ${TARNWICK_IMPORTS_DEF}
               @ONLY)
if(TARNWICK_ARCH STREQUAL "x64")
  set(TARNWICK_ARCH_DIR /x64)
  set(TARNWICK_LLVM_MACHINE i386:x86-64)
else()
  set(TARNWICK_ARCH_DIR "")
  set(TARNWICK_LLVM_MACHINE i386)
endif()

# The linker's own --out-implib names the registration functions without
# their @0, which a host that calls them through the header's __stdcall
# declarations cannot link against; both import libraries come from the
# decorated .def instead.
set(TARNWICK_IMPORT_LIBS ${TARNWICK_IMPORT_DIR}/libTarnwick.dll.a)
# dlltool names the archive's members and its head symbol after the output
# path as given, which a host would then meet in its link errors: run it
# beside the output with the bare file name.
add_custom_command(
  OUTPUT ${TARNWICK_IMPORT_DIR}/libTarnwick.dll.a
  COMMAND ${TARNWICK_MINGW_DLLTOOL} -k -d Tarnwick.imports.def -l libTarnwick.dll.a
  WORKING_DIRECTORY ${TARNWICK_IMPORT_DIR}
  DEPENDS ${TARNWICK_IMPORTS_DEF}
  COMMENT "mingw import library libTarnwick.dll.a (${TARNWICK_ARCH})")

if(TARNWICK_MSVC_IMPORT_LIB)
  find_program(TARNWICK_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
  if(NOT TARNWICK_LLVM_DLLTOOL)
    message(FATAL_ERROR "llvm-dlltool not found: install llvm, or configure with -DTARNWICK_MSVC_IMPORT_LIB=OFF")
  endif()
  list(APPEND TARNWICK_IMPORT_LIBS ${TARNWICK_IMPORT_DIR}/Tarnwick.lib)
  add_custom_command(
    OUTPUT ${TARNWICK_IMPORT_DIR}/Tarnwick.lib
    COMMAND ${TARNWICK_LLVM_DLLTOOL} -m ${TARNWICK_LLVM_MACHINE} -k -d ${TARNWICK_IMPORTS_DEF}
            -l ${TARNWICK_IMPORT_DIR}/Tarnwick.lib
    DEPENDS ${TARNWICK_IMPORTS_DEF}
    COMMENT "Microsoft-format import library Tarnwick.lib (${TARNWICK_ARCH})")
endif()
add_custom_target(TarnwickImportLibs ALL DEPENDS ${TARNWICK_IMPORT_LIBS})

install(TARGETS Tarnwick RUNTIME DESTINATION bin${TARNWICK_ARCH_DIR})
# One console host serves both: the x86 one runs on either kind of Windows
# and loads the x86 DLL beside it in bin/.
if(TARNWICK_ARCH STREQUAL "x86")
  install(TARGETS tarnwick-term RUNTIME DESTINATION bin)
endif()
install(FILES ${TARNWICK_IMPORT_LIBS} DESTINATION lib${TARNWICK_ARCH_DIR})
# Both builds install the same package, header, examples and guide, so the
# order of the two installs into one tree does not matter. The version file
# checks no pointer size: the bundle serves both, and the config picks.
include(CMakePackageConfigHelpers)
write_basic_package_version_file(
  ${CMAKE_BINARY_DIR}/TarnwickConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_SOURCE_DIR}/tools/package/TarnwickConfig.cmake
              ${CMAKE_BINARY_DIR}/TarnwickConfigVersion.cmake
        DESTINATION lib/cmake/Tarnwick)
install(FILES ${CMAKE_SOURCE_DIR}/include/tarnwick.h DESTINATION include)
install(FILES
  ${CMAKE_SOURCE_DIR}/examples/minimal_host.cpp
  ${CMAKE_SOURCE_DIR}/examples/example-device.reg
  ${CMAKE_SOURCE_DIR}/examples/field-trace.reg
  ${CMAKE_SOURCE_DIR}/examples/CMakeLists.txt
  DESTINATION examples)
install(FILES ${CMAKE_SOURCE_DIR}/docs/host-guide.md DESTINATION docs)
configure_file(${CMAKE_SOURCE_DIR}/tools/package/README.txt ${CMAKE_BINARY_DIR}/README.txt @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/tools/modem-shim/modem_shim.c
              ${CMAKE_SOURCE_DIR}/tools/package/wine/README.md
        DESTINATION wine)
