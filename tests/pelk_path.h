#pragma once
// The tool under test, fixed when the suite is built. Each suite program
// links a generated definition of these (hook_chain_give_tool_path in
// cmake/tool_path.cmake), so that one compiled suite serves every tool.
#include <string_view>

/// UTF-8 bytes, forward slashes: the form in the host settings.
extern const std::string_view kPelkExeForward;
/// The form that starts the child (backslashes on Windows);
/// std::filesystem::path reads it as UTF-8.
extern const std::u8string_view kPelkExeNative;
