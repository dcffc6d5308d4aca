# Cross build of Tarnwick.dll for 32-bit Windows with mingw-w64.
set(TARNWICK_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
