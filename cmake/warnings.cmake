# Warnings are set per target, so that third-party code keeps its own flags.
#
# They turn into errors only where we ask for it: .ci/run sets
# HOOK_CHAIN_WERROR=ON in the environment, so every build it configures
# fails on a warning. A user's build, with a compiler that we do not run
# and whose new warnings we have not seen yet, only shows them.
if(DEFINED ENV{HOOK_CHAIN_WERROR})
  set(hook_chain_werror_default "$ENV{HOOK_CHAIN_WERROR}")
else()
  set(hook_chain_werror_default OFF)
endif()
option(HOOK_CHAIN_WERROR "Turn warnings of this project's targets into errors (CI)"
       ${hook_chain_werror_default})

function(hook_chain_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    # GCC 12 at -O3 reports a false overlap inside std::string for
    # "text" + std::string (GCC bug 105329); it would break Release builds.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
  endif()
  # CMake's own switch, so that `cmake --compile-no-warning-as-error` wins.
  set_target_properties(${target} PROPERTIES COMPILE_WARNING_AS_ERROR ${HOOK_CHAIN_WERROR})
endfunction()
