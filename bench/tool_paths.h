// The programs that the benchmarks start, fixed when they are built (see
// bench/CMakeLists.txt); nothing is looked up on the search path.
#pragma once

#include <string_view>

namespace bench {

inline constexpr std::string_view kPelk = BENCH_PELK;               ///< the tool under test
inline constexpr std::string_view kNoopHook = BENCH_NOOP_HOOK;      ///< the floor
inline constexpr std::string_view kFlood = BENCH_FLOOD;             ///< writes to both outputs
inline constexpr std::string_view kSuite = BENCH_SUITE;             ///< hook_chain
inline constexpr std::string_view kTimedSuite = BENCH_TIMED_SUITE;  ///< hook_chain on timed_pelk
inline constexpr std::string_view kCtest = BENCH_CTEST;             ///< ctest of this build
inline constexpr std::string_view kBuildDir = BENCH_BUILD_DIR;      ///< where ctest finds the tests
inline constexpr std::string_view kShell = "/bin/sh";
inline constexpr std::string_view kMemoryTempDir = "/dev/shm";  ///< tmpfs on Linux

}  // namespace bench
