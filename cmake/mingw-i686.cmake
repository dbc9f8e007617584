# Cross build for Windows NT 4 on x86 with Debian's i686 mingw-w64 toolchain
# (packages g++-mingw-w64-i686 and binutils-mingw-w64-i686). mingw-w64's own
# headers are the platform of this build; the import libraries of the system
# DLLs are the build's own (windows/imports/).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 4.0)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZELLMARK_MINGW_TRIPLET i686-w64-mingw32)
# Debian ships the compilers in two thread models; the win32 one needs no
# winpthread DLL and is what NT 4 can run.
foreach(tool gcc g++)
  find_program(ZELLMARK_MINGW_${tool} NAMES ${ZELLMARK_MINGW_TRIPLET}-${tool}-win32
                                            ${ZELLMARK_MINGW_TRIPLET}-${tool})
  if(NOT ZELLMARK_MINGW_${tool})
    message(FATAL_ERROR "${ZELLMARK_MINGW_TRIPLET}-${tool} not found: run scripts/setup.sh")
  endif()
endforeach()
set(CMAKE_C_COMPILER ${ZELLMARK_MINGW_gcc})
set(CMAKE_CXX_COMPILER ${ZELLMARK_MINGW_g++})
set(CMAKE_RC_COMPILER ${ZELLMARK_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZELLMARK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Each binary names the system libraries it imports from itself (see
# cmake/ZellmarkWindows.cmake), so that no import is there by accident.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "Libraries linked into every C target")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "Libraries linked into every C++ target")
