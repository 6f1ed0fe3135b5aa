// The builds of pelk that the reliability tests start, fixed when they are
// built: a source that tests/reliability/CMakeLists.txt generates
// (hook_chain_give_tool_path) defines these. Each is UTF-8, in the form that
// starts the program (backslashes on Windows).
#pragma once

#include <string_view>

extern const std::u8string_view kPelkNative;
extern const std::u8string_view kPelkStopPointsNative;
