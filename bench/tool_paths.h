// The programs that the benchmarks start, fixed when they are built: a
// source that bench/CMakeLists.txt generates (hook_chain_give_tool_path)
// defines these. Nothing is looked up on the search path.
#pragma once

#include <string_view>

/// UTF-8, in the form that starts the program (backslashes on Windows).
extern const std::u8string_view kBenchPelkNative;
extern const std::u8string_view kBenchNoopHookNative;

namespace bench {

inline constexpr const std::u8string_view& kPelk = kBenchPelkNative;  ///< the tool under test
inline constexpr const std::u8string_view& kNoopHook = kBenchNoopHookNative;  ///< the floor

}  // namespace bench
