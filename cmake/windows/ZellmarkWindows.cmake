# What only the Windows build needs: the settings that make every binary
# loadable on Windows NT 4, and the link of the kernel-mode driver.
#
# Included by the top-level CMakeLists.txt when ZELLMARK_WINDOWS is on. The
# deliverables' CMakeLists call the functions below from their
# if(ZELLMARK_WINDOWS) blocks.

# NT 4 refuses images that ask for a newer system: operating-system and
# subsystem version 4.0 for every binary. The C runtime is the system's
# msvcrt.dll; libgcc and libstdc++ are linked in, since NT 4 has no DLLs of
# theirs. Images carry no time stamp, so that two builds of one source give
# the same bytes.
add_link_options(
  -Wl,--major-os-version,4,--minor-os-version,0
  -Wl,--major-subsystem-version,4,--minor-subsystem-version,0
  -Wl,--no-insert-timestamp
  -static-libgcc
  -static-libstdc++
  $<$<CONFIG:Release,MinSizeRel>:-s>)

# User-mode code sees the Win32 API of NT 4 only, so that a call that NT 4
# lacks fails at compile time rather than at load time on the target. (The
# DDK headers hide most kernel routines below Windows 2000, although NT 4 has
# them, so the driver keeps mingw-w64's default.)
set(zellmark_user_mode "$<NOT:$<BOOL:$<TARGET_PROPERTY:ZELLMARK_KERNEL_MODE>>>")
add_compile_definitions($<${zellmark_user_mode}:_WIN32_WINNT=0x0400>
                        $<${zellmark_user_mode}:WINVER=0x0400>)

# Formatted output is msvcrt's own printf family, as in any NT 4 program,
# rather than mingw-w64's replacement, which would pull half of the C runtime
# into every binary; -Wformat then checks formats against msvcrt's rules.
add_compile_definitions($<${zellmark_user_mode}:__USE_MINGW_ANSI_STDIO=0>)

set(ZELLMARK_DDK_INCLUDE_DIR "${CMAKE_FIND_ROOT_PATH}/include/ddk"
    CACHE PATH "mingw-w64's DDK headers")
if(NOT EXISTS "${ZELLMARK_DDK_INCLUDE_DIR}/wdm.h")
  message(FATAL_ERROR "mingw-w64's DDK headers not found in ${ZELLMARK_DDK_INCLUDE_DIR}")
endif()

# The kernel loader checks the image checksum of a driver, which GNU ld leaves
# zero; a small host program writes it after the link.
find_program(ZELLMARK_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZELLMARK_HOST_CXX)
  message(FATAL_ERROR "No host C++ compiler found for the build tools: run scripts/setup.sh")
endif()
set(ZELLMARK_PE_CHECKSUM ${CMAKE_BINARY_DIR}/tools/pe_checksum)
add_custom_command(
  OUTPUT ${ZELLMARK_PE_CHECKSUM}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
  COMMAND ${ZELLMARK_HOST_CXX} -std=c++17 -O2 -Wall -Wextra -Werror -o ${ZELLMARK_PE_CHECKSUM}
          ${CMAKE_CURRENT_LIST_DIR}/pe_checksum.cpp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pe_checksum.cpp
  COMMENT "Building the host tool pe_checksum"
  VERBATIM)
add_custom_target(zellmark_pe_checksum DEPENDS ${ZELLMARK_PE_CHECKSUM})

# zellmark_windows_driver(<target> [MESSAGE_TABLE_RC <rc file>] [MESSAGE_TABLE_TARGET <target>])
#
# Turns a library target into the kernel-mode driver Zellmark.sys: native
# subsystem, entry DriverEntry, imports from ntoskrnl.exe and HAL.dll only, no
# C runtime, no exported symbols, and the image checksum set. MESSAGE_TABLE_RC
# names the generated resource script of the event-log message table; give
# MESSAGE_TABLE_TARGET when a custom target generates it.
function(zellmark_windows_driver target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MESSAGE_TABLE_RC;MESSAGE_TABLE_TARGET" "")
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME Zellmark SUFFIX ".sys"
                                             ZELLMARK_KERNEL_MODE ON)
  target_include_directories(${target} SYSTEM PRIVATE ${ZELLMARK_DDK_INCLUDE_DIR})
  # No unwind tables and no stack-protector calls: nothing in the kernel
  # would serve them.
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:C,CXX>:-fno-asynchronous-unwind-tables -fno-stack-protector>)
  # A driver is relocated by the kernel loader wherever it lands, so it keeps
  # its relocations; 0x10000 is the customary preferred base of NT drivers.
  target_link_options(${target} PRIVATE
    -nostdlib
    -Wl,--subsystem,native
    -Wl,--entry,_DriverEntry@8
    -Wl,--image-base,0x10000
    -Wl,--file-alignment,0x200
    -Wl,--section-alignment,0x1000
    -Wl,--enable-reloc-section
    -Wl,--exclude-all-symbols
    # The link map tells where DriverEntry landed, for the checks of the
    # image; it stays out of bin/, which holds only what is shipped.
    -Wl,-Map,${CMAKE_BINARY_DIR}/maps/Zellmark.map)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/maps)
  # libgcc only for the helpers that gcc itself calls (64-bit division, stack
  # probes); it imports nothing.
  target_link_libraries(${target} PRIVATE ntoskrnl hal gcc)
  if(arg_MESSAGE_TABLE_RC)
    set_source_files_properties(${arg_MESSAGE_TABLE_RC} PROPERTIES GENERATED TRUE)
    target_sources(${target} PRIVATE ${arg_MESSAGE_TABLE_RC})
  endif()
  if(arg_MESSAGE_TABLE_TARGET)
    add_dependencies(${target} ${arg_MESSAGE_TABLE_TARGET})
  endif()
  add_dependencies(${target} zellmark_pe_checksum)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${ZELLMARK_PE_CHECKSUM} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
