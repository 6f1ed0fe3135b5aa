// The scene of a failed test of the suite: every tool run the test made, and
// what its isolated home held when the test stopped. The home is removed when
// the test ends, so the report is the only place a reader can still see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

/// How much of each captured output a report shows.
inline constexpr std::size_t kShownBytes = 4096;
/// How many entries of the isolated home a report lists.
inline constexpr std::size_t kListedEntries = 200;
/// How many rows of each spool a report shows.
inline constexpr std::size_t kShownRows = 50;
/// How many characters of each text in a spool row a report shows.
inline constexpr std::size_t kShownCharacters = 80;

/// A text cut to a limit between whole characters.
struct CutText {
  std::string shown;
  std::size_t left_out = 0;  ///< bytes after `shown`
};

/// The first `limit` bytes of `text` or fewer, ending between whole
/// characters. `text` must be valid UTF-8, as decoded output is.
CutText cut_text(std::string_view text, std::size_t limit);

/// Every entry under `root`, one line each: its path relative to `root` with
/// forward slashes, its kind and, for a file, its size; sorted by path, at
/// most `max_entries` lines, then how many more there were. Never throws on a
/// listing error: it is reported in the text, since the report is written
/// for a test that has already failed.
std::string list_tree(const std::filesystem::path& root, std::size_t max_entries);

/// For every regular file named "spool.db" under `root`, sorted by path, a
/// block "spool <path>: N rows" and then, at most `max_rows` of them, one
/// line per row of its messages table: id, from_id, delivered and body, the
/// texts as JSON strings cut to kShownCharacters characters with "..." after
/// a cut one. A spool that cannot be read gets "spool <path>: cannot read:
/// <error>" instead. Never throws and never creates a file, for the same
/// reason as list_tree.
std::string list_spools(const std::filesystem::path& root, std::size_t max_rows);

/// What one test did and saw, kept in order for its failure report. Cheap
/// while the test passes: outputs are cut when a run is recorded, and the
/// home is listed only for a test that fails.
class FailureReport {
 public:
  /// A run that ended with `exit_status` and these decoded outputs.
  void add_run(const std::filesystem::path& program, const std::vector<std::string>& args,
               std::int32_t exit_status, std::string_view out, std::string_view err);
  /// A run that stopped the test with `error` before it ended.
  void add_failed_run(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view error);
  /// Lists `home` now, before its removal, and then the rows of every spool
  /// in it. A test that builds a home for each case of a table lists each
  /// home a case failed in, in order.
  void list_home(const std::filesystem::path& home);

  /// The "tool runs:" block, then an "isolated home" block for each listing.
  std::string text() const;

 private:
  struct Run {
    std::string command;  // program and arguments, as one line
    std::optional<std::int32_t> exit_status;
    CutText out;
    CutText err;
    std::string failure;  // set when there is no exit status
  };
  std::vector<Run> runs_;
  std::vector<std::string> home_listings_;  // one for each home listed, in order
};

}  // namespace hook_chain
