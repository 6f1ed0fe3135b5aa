# Paths in what the programs say, relative to the project: GoogleTest's
# failure lines and the JUnit file= attribute come from __FILE__, and the
# kit ships them to machines where the clone that built it is nowhere, so a
# report names tests/hook_contract.cpp:123, never the builder's absolute
# path. -ffile-prefix-map maps __FILE__ and the debug information alike
# (GCC 8, Clang 10 and MinGW-w64's GCC take it); a debugger then finds the
# sources from the project's top folder. A build folder outside the project
# gets the same for what is generated there.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${PROJECT_BINARY_DIR}" NORMALIZE binary_in_source)
  if(NOT binary_in_source)
    add_compile_options("-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
  endif()
endif()
