# Cross build of Tarnwick.dll for Windows with mingw-w64; the toolchain file
# that includes this one sets TARNWICK_MINGW_ARCH (i686 or x86_64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TARNWICK_MINGW_ARCH})
set(TARNWICK_MINGW_TRIPLET ${TARNWICK_MINGW_ARCH}-w64-mingw32)
# The win32 thread model: the posix one would bring libwinpthread along, and
# the library uses no C++ threads of its own (plat:: does that).
find_program(TARNWICK_MINGW_CC NAMES ${TARNWICK_MINGW_TRIPLET}-gcc-win32 ${TARNWICK_MINGW_TRIPLET}-gcc)
find_program(TARNWICK_MINGW_CXX NAMES ${TARNWICK_MINGW_TRIPLET}-g++-win32 ${TARNWICK_MINGW_TRIPLET}-g++)
set(CMAKE_C_COMPILER ${TARNWICK_MINGW_CC})
set(CMAKE_CXX_COMPILER ${TARNWICK_MINGW_CXX})
set(CMAKE_RC_COMPILER ${TARNWICK_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
