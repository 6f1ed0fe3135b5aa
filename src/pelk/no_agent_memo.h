// Remembers host sessions that are no agent's, so that the checks a host
// runs in them, most of all the checks it runs, need not read every agent's
// info.json.
//
// The memory holds for one state of the agents: a list of every agent
// directory with the stamp (file number, size, last write) of its
// info.json. Any agent added, removed or renamed, and any info.json written
// in place or replaced, changes that list, and the memory counts for
// nothing until a scan has been made again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelk {

class NoAgentMemo {
 public:
  /// Takes the state of the agents in `pelkery` as it is now; it must be
  /// taken before the scan whose answer remember() records.
  explicit NoAgentMemo(const std::filesystem::path& pelkery);

  /// Whether `session_id` was found to be no agent's in the state taken.
  bool knows(std::string_view session_id);

  /// Records that a scan made after the state was taken found no agent of
  /// `session_id`, and no identity it could not read. Only an
  /// optimisation: a failure to write is ignored.
  void remember(std::string_view session_id) noexcept;

 private:
  std::filesystem::path file_;
  std::string agents_;  ///< a line per agent directory: name and info.json's stamp
  bool settled_ = false;
  std::optional<nlohmann::json> stored_;  ///< the file's content, once read
};

}  // namespace pelk
