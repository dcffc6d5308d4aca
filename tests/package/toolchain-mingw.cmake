# The bundle's example project as a mingw-w64 developer builds it:
#   cmake -DCMAKE_TOOLCHAIN_FILE=toolchain-mingw.cmake -DTARNWICK_ARCH=x86|x64
set(CMAKE_SYSTEM_NAME Windows)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_ARCH)
if(TARNWICK_ARCH STREQUAL "x64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  set(CMAKE_SYSTEM_PROCESSOR i686)
  # A registration function that the import library misnames is then a link
  # error, not a silent fix-up.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--disable-stdcall-fixup")
endif()
set(CMAKE_CXX_COMPILER ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-g++-win32)
set(CMAKE_CXX_FLAGS_INIT "-Wall -Wextra -Werror")
