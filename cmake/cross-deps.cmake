# The dependencies of a cross build that has no system packages to find
# (MinGW-w64 for Windows, Zig for macOS): the targets that find_package gives
# on Linux, built or borrowed here instead.
#
#   SQLite::SQLite3               built from the amalgamation
#   SQLite::SQLite3Static         the same archive
#   GTest::gtest, GTest::gtest_main, GTest::gmock, GTest::gmock_main
#                                 built from Debian's googletest sources
#   nlohmann_json::nlohmann_json  Debian's headers (header-only)
#   Boost::json_headers           Debian's Boost headers (pelk uses Boost.JSON header-only)
#   Threads::Threads              the toolchain's threads (winpthreads, libSystem)
if(MSVC OR NOT CMAKE_CROSSCOMPILING OR NOT (WIN32 OR APPLE))
  message(FATAL_ERROR "cmake/cross-deps.cmake is for cross builds for Windows (MinGW-w64) "
                      "and macOS (Zig)")
endif()

if(WIN32)
  # Every executable carries its C and C++ runtime and winpthreads, so the
  # .exe files run under Wine, or on a bare Windows, without MinGW's DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

set(HOOK_CHAIN_DEPS_DIR "${CMAKE_BINARY_DIR}/_deps")

find_package(Threads REQUIRED)

# --- SQLite -----------------------------------------------------------------

enable_language(C)
set(sqlite_dir "${HOOK_CHAIN_DEPS_DIR}/sqlite-amalgamation")
if(NOT EXISTS "${sqlite_dir}/sqlite3.c" OR NOT EXISTS "${sqlite_dir}/sqlite3.h")
  message(STATUS "Fetching the SQLite amalgamation into ${sqlite_dir}")
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite-amalgamation.sh" "${sqlite_dir}"
    RESULT_VARIABLE sqlite_fetch_result)
  if(NOT sqlite_fetch_result EQUAL 0)
    message(FATAL_ERROR "scripts/fetch-sqlite-amalgamation.sh failed (${sqlite_fetch_result})")
  endif()
endif()

add_library(sqlite3 STATIC "${sqlite_dir}/sqlite3.c")
# SYSTEM keeps SQLite's header out of our targets' warnings.
target_include_directories(sqlite3 SYSTEM PUBLIC "${sqlite_dir}")
# Nothing here loads extensions; leaving the loader out drops LoadLibrary
# and dlopen.
target_compile_definitions(sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION)
# Debug information for the 9 MB amalgamation takes four times as long as the
# code itself, and nobody steps through SQLite here.
target_compile_options(sqlite3 PRIVATE -g0)
target_link_libraries(sqlite3 PRIVATE Threads::Threads)
add_library(SQLite::SQLite3 ALIAS sqlite3)
# An archive already, so a static pelk takes the same.
add_library(SQLite::SQLite3Static ALIAS sqlite3)

# --- GoogleTest ---------------------------------------------------------------

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
# EXCLUDE_FROM_ALL: only what our targets link gets built.
add_subdirectory(/usr/src/googletest "${HOOK_CHAIN_DEPS_DIR}/googletest" EXCLUDE_FROM_ALL)
foreach(gtest_target IN ITEMS gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${gtest_target})
    add_library(GTest::${gtest_target} ALIAS ${gtest_target})
  endif()
endforeach()

# --- nlohmann/json ------------------------------------------------------------

# The package is found on the build machine (the headers do not depend on
# the target). Its include directory is the build machine's /usr/include,
# which must not reach the cross compiler, whose C library headers live
# elsewhere: so the target is pointed at a directory that holds nothing but a
# link to the package's nlohmann/ directory.
find_package(nlohmann_json 3 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
get_target_property(nlohmann_json_include_dirs nlohmann_json::nlohmann_json
                    INTERFACE_INCLUDE_DIRECTORIES)
find_path(nlohmann_json_header_dir nlohmann/json.hpp
          PATHS ${nlohmann_json_include_dirs} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT nlohmann_json_header_dir)
  message(FATAL_ERROR "nlohmann/json.hpp not found in ${nlohmann_json_include_dirs}")
endif()
set(nlohmann_json_link_dir "${HOOK_CHAIN_DEPS_DIR}/nlohmann_json/include")
file(MAKE_DIRECTORY "${nlohmann_json_link_dir}")
file(CREATE_LINK "${nlohmann_json_header_dir}/nlohmann" "${nlohmann_json_link_dir}/nlohmann"
     SYMBOLIC)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES "${nlohmann_json_link_dir}")

# --- Boost.JSON ---------------------------------------------------------------

# As with nlohmann/json: the build machine's headers, through a directory
# that holds nothing but a link to its boost/ directory.
find_path(boost_header_dir boost/json/basic_parser.hpp NO_CMAKE_FIND_ROOT_PATH)
if(NOT boost_header_dir)
  message(FATAL_ERROR "boost/json/basic_parser.hpp not found; install libboost1.81-dev")
endif()
set(boost_link_dir "${HOOK_CHAIN_DEPS_DIR}/boost/include")
file(MAKE_DIRECTORY "${boost_link_dir}")
file(CREATE_LINK "${boost_header_dir}/boost" "${boost_link_dir}/boost" SYMBOLIC)
add_library(Boost::json_headers INTERFACE IMPORTED)
set_target_properties(Boost::json_headers PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES "${boost_link_dir}")
