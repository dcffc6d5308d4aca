# The bundle's example project as a developer with Microsoft's toolchain
# builds it, here with clang-cl and lld-link, which take cl's and link's
# options; msvc-stub/ (built by check-package into TARNWICK_STUB) stands in
# for the SDK and the C runtime that this machine lacks:
#   cmake -DCMAKE_TOOLCHAIN_FILE=toolchain-msvc.cmake -DTARNWICK_ARCH=x86|x64|arm64
#         -DTARNWICK_STUB=DIR
# (arm64 is a consumer the bundle has no files for, which the package refuses.)
set(CMAKE_SYSTEM_NAME Windows)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_ARCH TARNWICK_STUB)
if(TARNWICK_ARCH STREQUAL "x64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
  set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
elseif(TARNWICK_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR ARM64)
  set(CMAKE_CXX_COMPILER_TARGET aarch64-pc-windows-msvc)
else()
  set(CMAKE_SYSTEM_PROCESSOR X86)
  set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
endif()
find_program(CMAKE_CXX_COMPILER NAMES clang-cl PATHS /usr/lib/llvm-16/bin /usr/lib/llvm-15/bin
             /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_LINKER NAMES lld-link REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt)
# The stand-in start-up code needs no C++ runtime: no exceptions, no RTTI,
# no stack cookies, and only the plain operator delete.
set(CMAKE_CXX_FLAGS "/W4 /WX /GR- /EHs-c- /GS- /Zc:sizedDealloc- /imsvc ${CMAKE_CURRENT_LIST_DIR}/msvc-stub/include"
    CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "/NODEFAULTLIB /MANIFEST:NO" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES
    "${TARNWICK_STUB}/crt_start.obj ${TARNWICK_STUB}/kernel32.lib ${TARNWICK_STUB}/msvcrt.lib"
    CACHE STRING "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
