# Packs the kit for Linux users (cmake -P): stages the launcher (stripped),
# the read-me and the Windows binaries in STAGE/zellmark-wine-kit and packs
# them into ARCHIVE as a gzip-compressed tar with fixed time, owner, order
# and modes. A Windows build that lacks a file leaves no archive and says
# which file is missing.
#
# -DLAUNCHER= -DREADME= -DWINDOWS_BUILD= -DSTAGE= -DARCHIVE= -DTAR= -DGZIP= -DSTRIP=

set(windows_files
    winekit/hal.dll bin/Zellmark.sys bin/zelsetup.exe bin/ZELPAX.dll bin/korvane.dll
    bin/wdogdemo.exe bin/portio.exe)

file(REMOVE ${ARCHIVE})
foreach(file IN LISTS windows_files)
  if(NOT EXISTS ${WINDOWS_BUILD}/${file})
    message(WARNING "The kit is not packed: ${WINDOWS_BUILD}/${file} is missing "
                    "(build the Windows tree first: cmake --preset windows && "
                    "cmake --build build/windows)")
    return()
  endif()
endforeach()

set(kit ${STAGE}/zellmark-wine-kit)
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${kit}/windows)
execute_process(COMMAND ${STRIP} --strip-all -o ${kit}/zellmark-wine ${LAUNCHER}
                COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${README} ${kit}/README)
foreach(file IN LISTS windows_files)
  get_filename_component(name ${file} NAME)
  file(COPY_FILE ${WINDOWS_BUILD}/${file} ${kit}/windows/${name})
endforeach()

# Modes as the kit means them, whatever the umask of the build was.
file(CHMOD_RECURSE ${kit} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)
file(CHMOD ${kit}/zellmark-wine PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

execute_process(
  COMMAND ${TAR} --create --file=- --sort=name --format=gnu --owner=0 --group=0
          --numeric-owner --mtime=2000-01-01T00:00:00Z zellmark-wine-kit
  COMMAND ${GZIP} -9 --no-name
  WORKING_DIRECTORY ${STAGE}
  OUTPUT_FILE ${ARCHIVE}
  COMMAND_ERROR_IS_FATAL ANY)
