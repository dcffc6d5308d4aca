# The bundle a host developer receives, as an install tree: the DLL, the
# public header, an import library for Microsoft's linker and one for mingw,
# an example host with a device configuration, and the host guide.
# tools/package/make-package zips what `cmake --install` puts here.
if(NOT WIN32)
  return()
endif()

option(TARNWICK_MSVC_IMPORT_LIB "Make Tarnwick.lib for Microsoft's linker (needs llvm-dlltool)" ON)

set(TARNWICK_IMPORTS_DEF ${CMAKE_SOURCE_DIR}/tools/package/Tarnwick.imports.def)
set(TARNWICK_IMPORT_DIR ${CMAKE_BINARY_DIR}/import)

# The linker's own --out-implib names the registration functions without
# their @0, which a host that calls them through the header's __stdcall
# declarations cannot link against; both import libraries come from the
# decorated .def instead.
find_program(TARNWICK_MINGW_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
set(TARNWICK_IMPORT_LIBS ${TARNWICK_IMPORT_DIR}/libTarnwick.dll.a)
add_custom_command(
  OUTPUT ${TARNWICK_IMPORT_DIR}/libTarnwick.dll.a
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TARNWICK_IMPORT_DIR}
  COMMAND ${TARNWICK_MINGW_DLLTOOL} -k -d ${TARNWICK_IMPORTS_DEF}
          -l ${TARNWICK_IMPORT_DIR}/libTarnwick.dll.a
  DEPENDS ${TARNWICK_IMPORTS_DEF}
  COMMENT "mingw import library libTarnwick.dll.a")

if(TARNWICK_MSVC_IMPORT_LIB)
  find_program(TARNWICK_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
  if(NOT TARNWICK_LLVM_DLLTOOL)
    message(FATAL_ERROR "llvm-dlltool not found: install llvm, or configure with -DTARNWICK_MSVC_IMPORT_LIB=OFF")
  endif()
  list(APPEND TARNWICK_IMPORT_LIBS ${TARNWICK_IMPORT_DIR}/Tarnwick.lib)
  add_custom_command(
    OUTPUT ${TARNWICK_IMPORT_DIR}/Tarnwick.lib
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TARNWICK_IMPORT_DIR}
    COMMAND ${TARNWICK_LLVM_DLLTOOL} -m i386 -k -d ${TARNWICK_IMPORTS_DEF}
            -l ${TARNWICK_IMPORT_DIR}/Tarnwick.lib
    DEPENDS ${TARNWICK_IMPORTS_DEF}
    COMMENT "Microsoft-format import library Tarnwick.lib")
endif()
add_custom_target(TarnwickImportLibs ALL DEPENDS ${TARNWICK_IMPORT_LIBS})

install(TARGETS Tarnwick RUNTIME DESTINATION bin)
install(FILES ${TARNWICK_IMPORT_LIBS} DESTINATION lib)
install(FILES ${CMAKE_SOURCE_DIR}/boundary/tarnwick.h DESTINATION include)
install(FILES
  ${CMAKE_SOURCE_DIR}/examples/minimal_host.cpp
  ${CMAKE_SOURCE_DIR}/examples/example-device.reg
  DESTINATION examples)
install(FILES ${CMAKE_SOURCE_DIR}/docs/host-guide.md DESTINATION docs)
