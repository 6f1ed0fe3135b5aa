# Cross-builds for macOS with Zig's clang, which brings the macOS headers,
# the libSystem stubs to link against and a libc++ of its own: no Mac and no
# SDK needed. Nothing it builds runs here, so such a build shows that the
# code compiles and links for macOS, not that it behaves
# (scripts/macos-build.sh).
#
#   cmake -S . -B build/macos-aarch64 -G Ninja --toolchain cmake/zig-macos.cmake \
#         -DHOOK_CHAIN_ZIG=/path/to/zig -DHOOK_CHAIN_MACOS_ARCH=aarch64
set(CMAKE_SYSTEM_NAME Darwin)

set(HOOK_CHAIN_MACOS_ARCH "aarch64" CACHE STRING "The macOS architecture: x86_64 or aarch64")
set_property(CACHE HOOK_CHAIN_MACOS_ARCH PROPERTY STRINGS x86_64 aarch64)
if(NOT HOOK_CHAIN_MACOS_ARCH MATCHES "^(x86_64|aarch64)$")
  message(FATAL_ERROR
    "HOOK_CHAIN_MACOS_ARCH must be x86_64 or aarch64, got: ${HOOK_CHAIN_MACOS_ARCH}")
endif()
# As a Mac's CMake names its own processor.
if(HOOK_CHAIN_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()

find_program(HOOK_CHAIN_ZIG zig DOC "The zig executable (0.11) that compiles for macOS")
if(NOT HOOK_CHAIN_ZIG)
  message(FATAL_ERROR
    "cmake/zig-macos.cmake needs Zig: pass -DHOOK_CHAIN_ZIG=/path/to/zig, "
    "or run scripts/macos-build.sh, which installs it into the build tree")
endif()
# Zig keeps the libc++ it builds for each target, and every object, in its
# cache; that goes into the build tree, never into the user's home.
set(HOOK_CHAIN_ZIG_CACHE_DIR "${CMAKE_BINARY_DIR}/zig-cache" CACHE PATH
    "Zig's cache for this build (ZIG_GLOBAL_CACHE_DIR and ZIG_LOCAL_CACHE_DIR)")
set(HOOK_CHAIN_ZIG_WRAPPER_DIR "${CMAKE_BINARY_DIR}/zig-wrappers" CACHE PATH
    "Where the compiler wrappers for this build are written")
mark_as_advanced(HOOK_CHAIN_ZIG_WRAPPER_DIR)
# CMake's checks configure projects of their own, which read this file
# again: they get the outer build's values, and so the same wrappers.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
    HOOK_CHAIN_MACOS_ARCH HOOK_CHAIN_ZIG HOOK_CHAIN_ZIG_CACHE_DIR HOOK_CHAIN_ZIG_WRAPPER_DIR)

# CMake takes a compiler as one program, so each Zig command gets a small
# script. file(CONFIGURE) rewrites one only when it changes, so a second
# configure does not rebuild everything.
function(hook_chain_script name content)
  set(path "${HOOK_CHAIN_ZIG_WRAPPER_DIR}/${name}")
  file(CONFIGURE OUTPUT "${path}" @ONLY CONTENT "#!/bin/sh\n# Written by cmake/zig-macos.cmake.\n${content}")
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# CMake's check of the compiler's ABI passes -Wl,-v, which Zig's linker
# refuses; the script drops it.
function(hook_chain_zig_wrapper name command)
  hook_chain_script(${name} [[
ZIG_GLOBAL_CACHE_DIR='@HOOK_CHAIN_ZIG_CACHE_DIR@'
ZIG_LOCAL_CACHE_DIR='@HOOK_CHAIN_ZIG_CACHE_DIR@'
export ZIG_GLOBAL_CACHE_DIR ZIG_LOCAL_CACHE_DIR
for arg do
  shift
  [ "$arg" = -Wl,-v ] || set -- "$@" "$arg"
done
exec '@HOOK_CHAIN_ZIG@' @command@ "$@"
]])
endfunction()

set(zig_target "-target ${HOOK_CHAIN_MACOS_ARCH}-macos")
hook_chain_zig_wrapper(zig-cc "cc ${zig_target}")
hook_chain_zig_wrapper(zig-c++ "c++ ${zig_target}")
# Zig's ar (LLVM's) writes the archive format of the objects it is given, a
# BSD one with Mach-O objects, which is what Zig's Mach-O linker reads.
hook_chain_zig_wrapper(zig-ar "ar")
hook_chain_zig_wrapper(zig-ranlib "ranlib")

set(CMAKE_C_COMPILER "${HOOK_CHAIN_ZIG_WRAPPER_DIR}/zig-cc")
set(CMAKE_CXX_COMPILER "${HOOK_CHAIN_ZIG_WRAPPER_DIR}/zig-c++")
set(CMAKE_AR "${HOOK_CHAIN_ZIG_WRAPPER_DIR}/zig-ar" CACHE FILEPATH "Archiver" FORCE)
set(CMAKE_RANLIB "${HOOK_CHAIN_ZIG_WRAPPER_DIR}/zig-ranlib" CACHE FILEPATH "Ranlib" FORCE)
# CMake asks for one on Apple; only an install would run it, and this build
# is never installed. Zig has none.
hook_chain_script(no-install-name-tool [[
echo "install_name_tool: none in Zig's macOS build, which is never installed" >&2
exit 1
]])
set(CMAKE_INSTALL_NAME_TOOL "${HOOK_CHAIN_ZIG_WRAPPER_DIR}/no-install-name-tool" CACHE FILEPATH
    "install_name_tool" FORCE)

# Headers and libraries come from Zig's macOS tree only, never from the build
# machine's /usr; programs (npm, bash) run on the build machine.
get_filename_component(zig_home "${HOOK_CHAIN_ZIG}" DIRECTORY)
set(CMAKE_FIND_ROOT_PATH "${zig_home}/lib/libc")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
