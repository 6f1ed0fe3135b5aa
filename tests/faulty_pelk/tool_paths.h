// The programs that the faulty tool names, fixed when it is built: a source
// that tests/CMakeLists.txt generates (hook_chain_give_tool_path) defines
// these.
#pragma once

#include <string_view>

/// The tool it wraps, in the form that starts it (UTF-8; backslashes on
/// Windows).
extern const std::u8string_view kWrappedPelkNative;
/// Its own path as the suite writes it into the host settings: UTF-8,
/// forward slashes.
extern const std::string_view kFaultyPelkForward;
