// The programs that the benchmarks start, fixed when they are built (see
// bench/CMakeLists.txt); nothing is looked up on the search path.
#pragma once

#include <string_view>

namespace bench {

inline constexpr std::string_view kPelk = BENCH_PELK;               ///< the tool under test
inline constexpr std::string_view kNoopHook = BENCH_NOOP_HOOK;      ///< the floor

}  // namespace bench
