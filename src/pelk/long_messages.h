// Messages too long for one hook reply. The reply shows the start of such a
// message and the path of a file that holds the whole body, so a long
// message is neither lost nor stuck at the head of the queue.
#pragma once

#include <filesystem>
#include <string_view>

#include "pelk/home.h"

namespace pelk {

/// Saves `body`, bytes unchanged, as `name` in the agent's long-messages
/// directory, creating it when missing, and returns the file's path. Saving
/// the same name again replaces the file whole, so a drain that is retried
/// after a crash leaves one complete copy. Throws
/// std::filesystem::filesystem_error naming the path.
std::filesystem::path save_long_message(const AgentDir& agent, const std::filesystem::path& name,
                                        std::string_view body);

}  // namespace pelk
