# Cross-build for Windows x86-64 with Debian's mingw-w64 (posix threads, so
# std::thread/std::jthread work). Everything is linked statically: the exe
# must import system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(MINGW_SYSROOT /usr/${MINGW_TRIPLE})
# The Windows libraries built by scripts/build-windows-deps.sh.
if(NOT QUASTEL_WINDOWS_DEPS AND DEFINED ENV{QUASTEL_WINDOWS_DEPS})
  set(QUASTEL_WINDOWS_DEPS $ENV{QUASTEL_WINDOWS_DEPS})
endif()
if(NOT QUASTEL_WINDOWS_DEPS)
  # Not given: the script knows where its cached prefix is (and builds it
  # first if it is missing).
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/build-windows-deps.sh
    OUTPUT_VARIABLE deps_out RESULT_VARIABLE deps_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows-deps.sh failed")
  endif()
  string(REGEX REPLACE ".*\n" "" deps_out "${deps_out}")
  set(QUASTEL_WINDOWS_DEPS ${deps_out})
  set(ENV{QUASTEL_WINDOWS_DEPS} ${deps_out})  # for the checks' nested configures
endif()
# The compiler checks' own projects read this file again: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUASTEL_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH ${MINGW_SYSROOT} ${QUASTEL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The Windows platform file resets CMAKE_FIND_LIBRARY_SUFFIXES, so FindZLIB
# would pick the import library; name the static archive outright.
set(ZLIB_USE_STATIC_LIBS ON CACHE BOOL "")
set(ZLIB_LIBRARY ${MINGW_SYSROOT}/lib/libz.a CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR ${MINGW_SYSROOT}/include CACHE PATH "")
