# The build's own programs (tools/) as executable targets named after them
# (make_messages, pe_finish, import_library, zip_archive), in either build:
# a custom command runs one as $<TARGET_FILE:name> and DEPENDS on its name,
# so that it runs again when the tool changes.
#
# The host build compiles them as part of its own tree. The Windows build's
# compiler makes Windows programs, so there tools/ is a project of its own,
# configured and built with the host's C++ compiler in tools/ of the build
# folder before anything that uses a tool; the targets here stand for its
# programs.
set(ZELLMARK_TOOLS make_messages pe_finish import_library zip_archive)

if(NOT ZELLMARK_WINDOWS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools ${CMAKE_BINARY_DIR}/tools)
  return()
endif()

find_program(ZELLMARK_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZELLMARK_HOST_CXX)
  message(FATAL_ERROR "No host C++ compiler found for the build tools: run scripts/setup.sh")
endif()

include(ExternalProject)
set(zellmark_tool_files)
foreach(tool IN LISTS ZELLMARK_TOOLS)
  list(APPEND zellmark_tool_files ${CMAKE_BINARY_DIR}/tools/${tool})
endforeach()
# Built on every build of the tree: a tools/ that is up to date costs a
# look at its files, and a changed tool is rebuilt before it runs.
ExternalProject_Add(zellmark_tools
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/tools
  BINARY_DIR ${CMAKE_BINARY_DIR}/tools
  PREFIX ${CMAKE_BINARY_DIR}/CMakeFiles/zellmark_tools
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${ZELLMARK_HOST_CXX}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${zellmark_tool_files}
  INSTALL_COMMAND "")
foreach(tool IN LISTS ZELLMARK_TOOLS)
  add_executable(${tool} IMPORTED GLOBAL)
  set_target_properties(${tool} PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/tools/${tool})
  add_dependencies(${tool} zellmark_tools)
endforeach()
