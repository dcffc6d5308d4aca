# Cross build of Tarnwick.dll for 64-bit Windows (x64) with mingw-w64.
set(TARNWICK_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
