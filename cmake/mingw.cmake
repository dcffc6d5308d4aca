# Cross build of Tarnwick.dll for Windows: clang targeting *-w64-mingw32,
# linked by lld against mingw-w64's C runtime and GCC's libstdc++, so that
# each binary gets a PDB that Windows debuggers read (GCC writes DWARF only).
# The toolchain file that includes this one sets TARNWICK_MINGW_ARCH (i686
# or x86_64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TARNWICK_MINGW_ARCH})
set(TARNWICK_MINGW_TRIPLET ${TARNWICK_MINGW_ARCH}-w64-mingw32)

find_program(TARNWICK_CLANG NAMES clang clang-16 clang-15 clang-14 REQUIRED)
find_program(TARNWICK_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${TARNWICK_CLANG})
set(CMAKE_CXX_COMPILER ${TARNWICK_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${TARNWICK_MINGW_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${TARNWICK_MINGW_TRIPLET})
set(CMAKE_RC_COMPILER ${TARNWICK_MINGW_TRIPLET}-windres)

# GCC's own folder of the win32 thread model holds libstdc++ and libgcc (the
# posix one would bring libwinpthread along; the library uses no C++ threads
# of its own, plat:: does that). Clang does not find it by itself.
find_program(TARNWICK_MINGW_GCC NAMES ${TARNWICK_MINGW_TRIPLET}-gcc-win32 REQUIRED)
execute_process(COMMAND ${TARNWICK_MINGW_GCC} -print-libgcc-file-name
                OUTPUT_VARIABLE TARNWICK_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(TARNWICK_GCC_DIR "${TARNWICK_LIBGCC}" DIRECTORY)
set(TARNWICK_CXX_INCLUDE ${TARNWICK_GCC_DIR}/include/c++)
if(NOT EXISTS ${TARNWICK_CXX_INCLUDE}/${TARNWICK_MINGW_TRIPLET})
  message(FATAL_ERROR "no libstdc++ of ${TARNWICK_MINGW_GCC} in ${TARNWICK_CXX_INCLUDE}")
endif()
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${TARNWICK_CXX_INCLUDE} -isystem ${TARNWICK_CXX_INCLUDE}/${TARNWICK_MINGW_TRIPLET} -isystem ${TARNWICK_CXX_INCLUDE}/backward")
# CodeView debug information in every build type; the image records only
# its PDB's bare name (%_PDB%), not a path of the build machine.
string(APPEND CMAKE_CXX_FLAGS_INIT " -gcodeview -g")
set(CMAKE_C_FLAGS_INIT "-gcodeview -g")
foreach(kind EXE SHARED)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${TARNWICK_GCC_DIR} -Wl,--pdb= -Wl,-Xlink=/pdbaltpath:%_PDB%")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
