# Cross toolchain for 32-bit x86 Windows with Debian's i686 mingw-w64
# compilers (POSIX threads variant).  The tree builds with it, and the SDK
# ships it as toolchain.cmake: installed there, it also adds the SDK's own
# directory to the search roots, so find_package(vorn) needs no prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
# Compilers given on the command line (-DCMAKE_C_COMPILER=...) win.
if(NOT DEFINED CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
endif()
if(NOT DEFINED CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
endif()
if(NOT DEFINED CMAKE_RC_COMPILER)
  set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
endif()

# Libraries, headers and packages come from the target's roots only (the
# mingw-w64 tree, the SDK), programs from the build machine.  Roots given
# with -DCMAKE_FIND_ROOT_PATH=... are kept.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/lib/cmake/vorn/vornConfig.cmake)
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR})
  list(APPEND CMAKE_PREFIX_PATH ${CMAKE_CURRENT_LIST_DIR})
  # Code built against the SDK computes floating point in SSE2 registers,
  # as the libraries do (every 32-bit Windows since 8 requires SSE2); the
  # stack is realigned where SSE code needs it, since callers may enter
  # with 4-byte alignment.  The tree sets its own flags.
  set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
  set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
endif()
# The file is read again for each language and each check project.
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
if(CMAKE_PREFIX_PATH)
  list(REMOVE_DUPLICATES CMAKE_PREFIX_PATH)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs and DLLs carry the gcc and C++ runtimes statically: otherwise a
# C++ program imports libstdc++-6.dll and libgcc_s_dw2-1.dll, which nothing
# puts beside it, and does not start.  Only libwinpthread-1.dll stays
# shared (one POSIX threads library per process; the SDK ships it).
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
endforeach()

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
