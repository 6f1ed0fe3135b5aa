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
#include <utility>
#include <vector>

namespace hook_chain {

/// How much of each run's input and captured outputs a report shows: a
/// failed case has to fit on one screen, and the first lines of a flood say
/// what it is. Standard error shows as much again from its end, where a
/// traceback names its cause.
inline constexpr std::size_t kShownBytes = 400;
inline constexpr std::size_t kShownLines = 5;
/// How many runs a report shows from each end of a test's runs: the first
/// set the scene, the last ones are where the test stopped.
inline constexpr std::size_t kShownRunsAtEachEnd = 3;
/// How many entries of the isolated home a report lists.
inline constexpr std::size_t kListedEntries = 40;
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

/// cut_text to `limit` bytes, then to the first `max_lines` lines, the last
/// one's line feed included.
CutText cut_lines(std::string_view text, std::size_t limit, std::size_t max_lines);

/// A text cut to its first and its last lines, with what lies between left
/// out: `head` and `tail` together are the whole text when `left_out` is 0.
struct EndsText {
  std::string head;
  std::size_t left_out = 0;  ///< bytes between `head` and `tail`
  std::string tail;
};

/// `head` is cut_lines(text, limit, max_lines); `tail` is what follows it,
/// cut from its end to the last `limit` bytes or fewer, starting on a whole
/// character, and then to the last `max_lines` lines (a last line without a
/// line feed counts as one). `text` must be valid UTF-8.
EndsText cut_ends(std::string_view text, std::size_t limit, std::size_t max_lines);

/// `text` as one word of a POSIX shell: as it is when it holds nothing the
/// shell reads specially, in single quotes otherwise, each quote in it as
/// '\''. A line feed stays a line feed inside the quotes, which the shell keeps.
std::string shell_word(std::string_view text);

/// What a hook payload says of its event: the name in its hook_event_name,
/// or why it names none.
std::string payload_event(std::string_view input);

/// Where a report writes the input of run `number` made in `home`: beside
/// the home, not in it, so the tool that runs again finds the home as the
/// test left it.
std::filesystem::path input_file(const std::filesystem::path& home, std::size_t number);

/// Every entry under `root` that is not a directory holding others, one line
/// each: its path relative to `root` with forward slashes, its kind and, for
/// a file, its size; sorted by path, at most `max_entries` lines, then how
/// many more there were. A directory's path shows in its entries' paths, so
/// only an empty one gets a line of its own. Never throws on a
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

/// One run of the tool as the test made it: enough to make it again by hand.
struct RunRecord {
  std::filesystem::path program;
  std::vector<std::string> args;
  /// Set for this child on top of the test process's own environment; its
  /// HOME names the isolated home the run belongs to.
  std::vector<std::pair<std::string, std::string>> env;
  /// Left out of the environment the child inherits, as a host that sets
  /// none of them: a data home found from the user's home alone.
  std::vector<std::string> env_removals = {};
  std::string_view input;  ///< all of standard input, copied by the report
  /// Standard output was a pipe whose reader had gone before the tool wrote,
  /// as a host's that gave up on the hook.
  bool output_closed = false;
};

/// What one test did and saw, kept in order for its failure report. Cheap
/// while the test passes: outputs are cut when a run is recorded, and the
/// home is listed only for a test that fails.
class FailureReport {
 public:
  /// `keep_option` is the suite's option that keeps the home of a failed
  /// test, if it has one: the report then says that a run's line works after
  /// a run with it.
  explicit FailureReport(std::string keep_option = {});

  /// A run that ended with `exit_status` and these decoded outputs.
  void add_run(const RunRecord& run, std::int32_t exit_status, std::string_view out,
               std::string_view err);
  /// A run that stopped the test with `error` before it ended.
  void add_failed_run(const RunRecord& run, std::string_view error);

  /// Lists `home` now, before its removal, and then the rows of every spool
  /// in it. A test that builds a home for each case of a table lists each
  /// home a case failed in, in order.
  void list_home(const std::filesystem::path& home);
  /// `home` outlives the test: writes the input of each run made in it, so
  /// far and from now on, to input_file(home, its number). Never throws: a
  /// file it cannot write is named in the report instead.
  void keep_home(const std::filesystem::path& home);

  /// The "tool runs:" block, then an "isolated home" block for each listing.
  std::string text() const;

 private:
  struct Run {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> env_removals;
    std::string input;  // whole, for the file keep_home writes
    bool output_closed;
    std::optional<std::int32_t> exit_status;
    CutText out;
    EndsText err;
    std::string failure;      // set when there is no exit status
    std::string input_error;  // why keep_home could not write the input file
  };
  void add(const RunRecord& record, std::optional<std::int32_t> exit_status, std::string_view out,
           std::string_view err, std::string_view failure);
  void write_input(std::size_t index) noexcept;
  bool is_kept(const std::filesystem::path& home) const;
  std::string run_text(std::size_t index) const;

  std::string keep_option_;
  std::vector<Run> runs_;
  // Each home listed, in order, with its listing.
  std::vector<std::pair<std::filesystem::path, std::string>> home_listings_;
  std::vector<std::filesystem::path> kept_homes_;
};

}  // namespace hook_chain
