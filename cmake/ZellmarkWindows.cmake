# What only the Windows build needs: the settings that make every binary
# loadable on Windows NT 4, and the link of the kernel-mode driver.
#
# Included by the top-level CMakeLists.txt when ZELLMARK_WINDOWS is on. The
# deliverables' CMakeLists call the functions below from their
# if(ZELLMARK_WINDOWS) blocks. The sources that only this build has are in
# windows/: the start-up code and helpers compiled into its binaries
# (runtime/), the lists of what they import from the system DLLs (imports/)
# and the distribution archive (distribution/).
set(ZELLMARK_RUNTIME_DIR ${CMAKE_SOURCE_DIR}/windows/runtime)

# NT 4 refuses images that ask for a newer system: operating-system and
# subsystem version 4.0 for every binary. Images carry no time stamp, so that
# two builds of one source give the same bytes.
add_link_options(
  -Wl,--major-os-version,4,--minor-os-version,0
  -Wl,--major-subsystem-version,4,--minor-subsystem-version,0
  -Wl,--no-insert-timestamp
  $<$<CONFIG:Release,MinSizeRel>:-s>)

# Every binary leaves its link map in maps/, named after its target (two
# binaries are hal.dll), never in bin/, which holds only
# what is shipped), so that the tests see which objects went into it.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/maps)
add_link_options(
  "-Wl,-Map,${CMAKE_BINARY_DIR}/maps/$<TARGET_PROPERTY:NAME>.map")

# NT 4 runs on every x86 processor from the i486 on, and so must all code of
# this build: gcc generates for the i486, and no prebuilt object of the
# toolchain goes into a binary (its start-up objects, libgcc and libstdc++
# are built for newer processors). What gcc calls by itself comes from
# runtime/, compiled here. Unwind tables would serve nothing: no binary
# throws, and nothing registers them. A path that gcc proves to dereference
# a null pointer keeps its access (which faults) instead of becoming ud2, an
# instruction of the Pentium Pro.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-march=i486;-mtune=pentium;-fno-asynchronous-unwind-tables;-fno-isolate-erroneous-paths-dereference>")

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
# libstdc++'s configuration switches that choice back on for whatever is
# included after one of its headers, so <stdio.h> comes first in every
# user-mode C++ file, with the standard streams that msvcrt.dll exports
# (runtime/standard_streams.h).
add_compile_definitions($<${zellmark_user_mode}:__USE_MINGW_ANSI_STDIO=0>)
add_compile_options("$<$<AND:${zellmark_user_mode},$<COMPILE_LANGUAGE:CXX>>:SHELL:-include ${ZELLMARK_RUNTIME_DIR}/standard_streams.h>")

# The helpers that gcc calls by itself (64-bit division, the stack probe), for
# kernel and user mode alike; they import nothing.
add_library(zellmark_helpers STATIC ${ZELLMARK_RUNTIME_DIR}/divide64.c
                                    ${ZELLMARK_RUNTIME_DIR}/stack_probe.c)
set_target_properties(zellmark_helpers PROPERTIES ZELLMARK_KERNEL_MODE ON)

# The start-up code of the user-mode binaries, over the system's msvcrt.dll:
# the entry point of programs, and that of DLLs with the DLL's own atexit,
# which takes the place of msvcrt's in a DLL (and only there).
add_library(zellmark_program_startup STATIC
  ${ZELLMARK_RUNTIME_DIR}/constructors.c
  ${ZELLMARK_RUNTIME_DIR}/program_start.c)
add_library(zellmark_library_startup STATIC
  ${ZELLMARK_RUNTIME_DIR}/constructors.c
  ${ZELLMARK_RUNTIME_DIR}/library_start.c
  ${ZELLMARK_RUNTIME_DIR}/default_dllmain.c)

# User-mode C++ does without the C++ runtime: no exceptions, no RTTI, no
# guarded statics, and no container or stream of the library that needs its
# compiled part (the link fails on any symbol of it). Each user-mode binary
# links the start-up code above, the helpers, msvcrt.dll and kernel32.dll,
# and nothing of the toolchain's own.
add_compile_options(
  "$<$<AND:${zellmark_user_mode},$<COMPILE_LANGUAGE:CXX>>:-fno-exceptions;-fno-rtti;-fno-threadsafe-statics>")
set(zellmark_program "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
# Data of a DLL is reached through its import address only: the
# toolchain's fix-up of automatically imported data lives in the start-up
# objects left out here.
add_link_options(
  $<${zellmark_user_mode}:-nostdlib>
  $<${zellmark_user_mode}:-Wl,--disable-auto-import>
  "$<${zellmark_user_mode}:$<IF:${zellmark_program},-Wl$<COMMA>--entry$<COMMA>_mainCRTStartup,-Wl$<COMMA>--entry$<COMMA>_DllMainCRTStartup@12>>")
# The start-up code goes into the programs and DLLs themselves, not into
# what static libraries pass on to them.
set(zellmark_dll "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>")
link_libraries($<${zellmark_user_mode}:$<${zellmark_program}:zellmark_program_startup>>
               $<${zellmark_user_mode}:$<${zellmark_dll}:zellmark_library_startup>>
               $<${zellmark_user_mode}:zellmark_helpers>
               $<${zellmark_user_mode}:msvcrt> $<${zellmark_user_mode}:kernel32>)

set(ZELLMARK_DDK_INCLUDE_DIR "${CMAKE_FIND_ROOT_PATH}/include/ddk"
    CACHE PATH "mingw-w64's DDK headers")
if(NOT EXISTS "${ZELLMARK_DDK_INCLUDE_DIR}/wdm.h")
  message(FATAL_ERROR "mingw-w64's DDK headers not found in ${ZELLMARK_DDK_INCLUDE_DIR}")
endif()

# The system DLLs that the binaries link, each by its own name (kernel32,
# msvcrt, ...): import libraries that the build writes from the definition
# files in windows/imports/, which list exactly the functions it imports, instead of
# the toolchain's libraries, so that nothing of the toolchain goes into a
# binary and every new import fails until it is listed. No system DLL is at
# hand here, so each hint is 0 and the loader looks the name up.
foreach(dll advapi32 hal kernel32 msvcrt ntoskrnl user32)
  set(definition ${CMAKE_SOURCE_DIR}/windows/imports/${dll}.def)
  set(library ${CMAKE_BINARY_DIR}/lib/system/${dll}.lib)
  add_custom_command(
    OUTPUT ${library}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib/system
    COMMAND $<TARGET_FILE:import_library> ${definition} ${library}
    DEPENDS ${definition} import_library
    COMMENT "Writing the import library of ${dll}"
    VERBATIM)
  add_custom_target(zellmark_${dll}_imports DEPENDS ${library})
  add_library(${dll} INTERFACE)
  target_link_libraries(${dll} INTERFACE ${library})
  add_dependencies(${dll} zellmark_${dll}_imports)
endforeach()

# zellmark_windows_driver(<target> [MESSAGE_TABLE_RC <rc file>] [MESSAGE_TABLE_TARGET <target>])
#
# Turns a program target into the kernel-mode driver Zellmark.sys, as the
# DDK builds one for NT 4: native subsystem, entry DriverEntry, imports from
# ntoskrnl.exe and HAL.dll only, no C runtime, no exports, no DLL
# characteristics of later systems, the start-up code in a discardable INIT
# section, and the image checksum set. MESSAGE_TABLE_RC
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
    # NT 4 knows no DLL characteristics (ASLR, DEP, terminal server).
    -Wl,--disable-dynamicbase,--disable-nxcompat,--disable-tsaware
    -Wl,--exclude-all-symbols)
  # The helpers that gcc itself calls come from our own code, not libgcc.
  target_link_libraries(${target} PRIVATE ntoskrnl hal zellmark_helpers)
  if(arg_MESSAGE_TABLE_RC)
    set_source_files_properties(${arg_MESSAGE_TABLE_RC} PROPERTIES GENERATED TRUE)
    target_sources(${target} PRIVATE ${arg_MESSAGE_TABLE_RC})
  endif()
  if(arg_MESSAGE_TABLE_TARGET)
    add_dependencies(${target} ${arg_MESSAGE_TABLE_TARGET})
  endif()
  # What GNU ld cannot say in a driver image is written after the link by
  # the tool pe_finish (tools/): the INIT section of the start-up code is
  # marked discardable, and the image checksum, which the kernel loader
  # checks and GNU ld leaves zero, is set.
  add_dependencies(${target} pe_finish)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:pe_finish> --discardable INIT $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
