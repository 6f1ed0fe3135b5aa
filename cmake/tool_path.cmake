# Which tool the tests run, and how a program learns the path of a tool it
# starts. Every path handed to a target goes through
# hook_chain_give_tool_path below, so there is one place to read how it gets
# there.

# A cross build for Windows knows its paths in the build machine's form,
# "/home/me/build/x.exe". Windows reads a path without a drive letter against the
# current drive, so a suite started from another drive would find no tool.
# Such paths get the drive under which Windows programs see the build
# machine's root: Wine's Z:, as winepath tells it.
if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT HOOK_CHAIN_ROOT_DRIVE)
  execute_process(
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} winepath -w /
    OUTPUT_VARIABLE root_drive
    RESULT_VARIABLE root_drive_result
    ERROR_VARIABLE root_drive_error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT root_drive_result EQUAL 0 OR NOT root_drive MATCHES "^([A-Za-z]:)\\\\$")
    message(FATAL_ERROR
      "cannot find the Windows drive of the build machine's root: `winepath -w /` "
      "gave \"${root_drive}\" (${root_drive_result}) ${root_drive_error}\n"
      "Install Wine, or pass -DHOOK_CHAIN_ROOT_DRIVE=Z: (the drive that maps /), "
      "and -DPELK_EXE=C:/path/to/pelk.exe for a tool outside the build tree.")
  endif()
  set(HOOK_CHAIN_ROOT_DRIVE "${CMAKE_MATCH_1}" CACHE STRING
      "Drive under which Windows programs see the build machine's root (cross builds)")
endif()

# `path` as the Windows programs of a cross build must name it: with the
# drive letter in front when it has none. Elsewhere `path` is unchanged.
# An empty `path` (no tool) stays empty.
function(hook_chain_target_path out path)
  if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT path STREQUAL "" AND NOT path MATCHES "^[A-Za-z]:")
    set(path "${HOOK_CHAIN_ROOT_DRIVE}${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Whether `path` is absolute on the machine the programs run on.
function(hook_chain_is_absolute out path)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    # CMake on the build machine knows no drive letters.
    if(path MATCHES "^[A-Za-z]:[/\\\\]|^/")
      set(absolute ON)
    else()
      set(absolute OFF)
    endif()
  else()
    cmake_path(IS_ABSOLUTE path absolute)
  endif()
  set(${out} ${absolute} PARENT_SCOPE)
endfunction()

# The tool under test is fixed when the suite is built: the bundled pelk
# (the target pelk) unless PELK_EXE names another executable. It is never
# looked up at run time.
if(PELK_EXE)
  hook_chain_is_absolute(pelk_exe_is_absolute "${PELK_EXE}")
  if(NOT pelk_exe_is_absolute)
    message(FATAL_ERROR "PELK_EXE must be an absolute path, got: ${PELK_EXE}")
  endif()
  set(tool_under_test "${PELK_EXE}")
else()
  set(tool_under_test pelk)
endif()

# Hands `target` the path of the program `tool`: a target of this build
# (which `target` then depends on, so that it is built first; a program may
# be handed its own path), an absolute path, or "" for none. A source generated from tool_path.cpp.in defines
# <NAME>Forward, UTF-8 with forward slashes (the form written into the host
# settings), and <NAME>Native, the form that starts the program
# (backslashes on Windows). HEADER, relative to the current source folder,
# declares the ones `target` reads; the generated source includes it, so
# that the compiler holds the two to one type.
#
# Not a compile definition: the path is a UTF-8 literal there, so a build
# folder with non-ASCII letters survives a compiler whose narrow literals
# use another code page (MSVC). And only this small source differs between
# the copies of a suite, so each suite's source is compiled once for all.
function(hook_chain_give_tool_path target tool)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "NAME;HEADER" "")
  if(NOT arg_NAME OR NOT arg_HEADER OR DEFINED arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "hook_chain_give_tool_path(${target} \"${tool}\" ${ARGN}): "
                        "give NAME <symbol> and HEADER <file>, and nothing else")
  endif()
  if(TARGET "${tool}")
    if(NOT tool STREQUAL target)
      add_dependencies(${target} ${tool})
    endif()
    set(path "$<TARGET_FILE:${tool}>")
  else()
    hook_chain_is_absolute(absolute "${tool}")
    if(NOT absolute AND NOT tool STREQUAL "")
      message(FATAL_ERROR
        "hook_chain_give_tool_path(${target} ...): \"${tool}\" is neither a target "
        "nor an absolute path")
    endif()
    set(path "${tool}")
  endif()

  # What tool_path.cpp.in names.
  set(TOOL_PATH_TARGET "${target}")
  set(TOOL_PATH_NAME "${arg_NAME}")
  hook_chain_target_path(TOOL_PATH "${path}")
  cmake_path(ABSOLUTE_PATH arg_HEADER BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
             OUTPUT_VARIABLE TOOL_PATH_HEADER)
  # First the names, then (at generate time) the paths of targets.
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}-tool-path/${arg_NAME}.cpp")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tool_path.cpp.in" "${source}.in" @ONLY)
  file(GENERATE OUTPUT "${source}" INPUT "${source}.in")
  target_sources(${target} PRIVATE "${source}")
endfunction()
