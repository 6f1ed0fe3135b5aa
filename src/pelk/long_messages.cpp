/*
 * Puts a message body in a file and returns its path once the write is done.
 */
#include "pelk/long_messages.h"

#include "pelk/atomic_file.h"

namespace pelk {

std::filesystem::path save_long_message(const AgentDir& agent, const std::filesystem::path& name,
                                        std::string_view body) {
  // A directory that already exists is no error here.
  std::filesystem::create_directories(agent.long_messages());
  const std::filesystem::path file = agent.long_messages() / name;
  replace_file(file, body);
  return file;
}

}  // namespace pelk
