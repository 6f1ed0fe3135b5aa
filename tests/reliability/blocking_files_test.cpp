// Anyone can leave something other than a file where pelk reads one in a
// data home. A FIFO stops a plain open until a writer comes, a link to
// /dev/zero never ends, and a file can be huge. Every hook still returns,
// names what it skipped in one line, as it does an unreadable file, and
// shows whatever else is pending.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelk_home.h"
#include "platform/files.h"
#include "platform/process.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;

/// Far beyond any run of pelk, even on a loaded machine; only a run that
/// waits in an open or a read takes that long.
constexpr auto kWatchdog = 10s;

const std::string kStranger = "no-agents-session";

/// Runs pelk `args` in `home` with `input`; nothing when it did not return
/// within kWatchdog, in which case it is killed.
std::optional<PelkRun> run_watched(const AgentHome& home, std::vector<std::string> args,
                                   std::string_view input) {
  const std::string user_home = platform::to_utf8(home.path());
  platform::SpawnOptions spawn{.program = pelk(),
                               .args = std::move(args),
                               .env_overrides = {{"HOME", user_home},
                                                 {"USERPROFILE", user_home},
                                                 {"QOR_HOME", platform::to_utf8(home.qor())}},
                               .env_removals = {"PELK_SESSION_ID", "PELK_STOP_AT", "PELK_FAIL_AT"}};
  platform::Child child = platform::Child::spawn(spawn);
  child.write_all(input);
  child.close_input();
  // No output fills a pipe here, so the wait ends when the child exits.
  if (child.wait_for_output(SIZE_MAX, kWatchdog) == platform::OutputWait::kTimedOut) {
    return std::nullopt;  // the handle kills and reaps it
  }
  platform::CapturedOutput output = child.drain();
  return PelkRun{child.wait(), std::move(output.out), std::move(output.err)};
}

std::string payload(std::string_view session) {
  return nlohmann::json{{"session_id", session}}.dump();
}

/// What a hook run should give: its exit status, and either one line on
/// standard error that names the skipped file or nothing there at all.
struct Outcome {
  std::int32_t status = 0;
  bool names_file = false;
};

/// Whether `err` names `path`, as it is or quoted as a JSON string (with
/// Windows' backslashes doubled).
bool names(std::string_view err, const fs::path& path) {
  const std::string plain = platform::to_utf8(path);
  const std::string quoted = nlohmann::json(plain).dump();
  return err.find(plain) != std::string_view::npos || err.find(quoted) != std::string_view::npos;
}

void expect_outcome(const PelkRun& run, const Outcome& expected, const fs::path& file) {
  EXPECT_EQ(run.status, expected.status) << run.err;
  if (expected.names_file) {
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.err.ends_with('\n')) << run.err;
    EXPECT_TRUE(names(run.err, file)) << run.err;
  } else {
    EXPECT_EQ(run.err, "");
  }
}

#ifndef _WIN32
enum class Kind { kFifo, kLinkToDevZero };

void plant(Kind kind, const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  if (kind == Kind::kFifo) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
      throw std::system_error(errno, std::generic_category(), "mkfifo " + path.string());
    }
  } else {
    fs::create_symlink("/dev/zero", path);
  }
}
#endif

TEST(blocking_files, every_hook_returns_and_skips_only_the_file_that_is_not_one) {
#ifdef _WIN32
  GTEST_SKIP() << "no FIFO or /dev/zero to leave in a data home";
#else
  const std::vector<std::string> kBoth = {"spooled", "from the inbox"}, kNone,
                                 kInbox = {"from the inbox"};
  constexpr Outcome kSilent{}, kNamed{0, true}, kFails{1, true};
  const struct Place {
    const char* name;
    fs::path (*path)(const AgentHome&);
    Outcome check, stranger, idle, deliver;
    std::vector<std::string> shown;  ///< by the agent's check
  } kPlaces[] = {
      // Sorts before the regular inbox file, which is shown all the same.
      {"an inbox file", [](const AgentHome& h) { return h.inbox() / "1-bad.msg"; }, kNamed, kSilent,
       kSilent, kSilent, kBoth},
      // The agent cannot be found, as for an unreadable identity.
      {"the agent's info.json", [](const AgentHome& h) { return h.agent() / "info.json"; }, kNamed,
       kNamed, kNamed, kSilent, kNone},
      // Another agent's unusable identity is named only when no agent is found.
      {"another agent's info.json",
       [](const AgentHome& h) { return h.pelkery() / "other" / "info.json"; }, kSilent, kNamed,
       kSilent, kSilent, kBoth},
      // The inbox does not wait for a spool that cannot be read.
      {"the spool", [](const AgentHome& h) { return h.spool(); }, kNamed, kSilent, kSilent, kFails,
       kInbox},
      // SQLite opens a journal beside a spool that no one writes to roll it
      // back: a hot journal.
      {"the spool's journal",
       [](const AgentHome& h) { return fs::path(h.spool().string() + "-journal"); }, kNamed,
       kSilent, kSilent, kFails, kInbox},
      // Only a hint that the spool was quiet: without it the spool is read.
      {".quiet-spool", [](const AgentHome& h) { return h.agent() / ".quiet-spool"; }, kSilent,
       kSilent, kSilent, kSilent, kBoth},
      // Only an index: without it the identities are read.
      {".session-cache", [](const AgentHome& h) { return h.pelkery() / kSessionCache; }, kSilent,
       kSilent, kSilent, kSilent, kBoth},
  };
  const struct {
    const char* name;
    Kind kind;
  } kKinds[] = {{"a FIFO", Kind::kFifo}, {"a link to /dev/zero", Kind::kLinkToDevZero}};
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    Outcome Place::*outcome;
  } kHooks[] = {
      {"hook-check", {"hook-check"}, payload(AgentHome::session_id()), &Place::check},
      {"hook-check of a session that is no agent's",
       {"hook-check"},
       payload(kStranger),
       &Place::stranger},
      {"hook-idle", {"hook-idle"}, payload(AgentHome::session_id()), &Place::idle},
      {"deliver", {"deliver", AgentHome::agent_id(), "friend"}, "delivered", &Place::deliver},
  };

  for (const Place& place : kPlaces) {
    for (const auto& kind : kKinds) {
      for (const auto& hook : kHooks) {
        SCOPED_TRACE(std::string(kind.name) + " as " + place.name + ", " + hook.name);
        const AgentHome home;
        home.add_agent("other", "other-session");
        add_pending_row(home.spool(), "friend", "spooled");
        drop_inbox_file(home.inbox(), "2-good.msg", "friend", "from the inbox");
        const fs::path file = place.path(home);
        plant(kind.kind, file);

        const std::optional<PelkRun> run = run_watched(home, hook.args, hook.input);
        if (!run) {
          ADD_FAILURE() << "did not return within " << kWatchdog.count() << " s";
          continue;
        }
        expect_outcome(*run, place.*hook.outcome, file);
        if (hook.outcome == &Place::check) {
          EXPECT_EQ(bodies_shown(*run), place.shown);
        }
      }
    }
  }
#endif
}

// The other reads that the checks above do not reach: an info.json of any
// size up to the limit is an identity, and the inbox's limit is the longest
// body a spool holds after the longest header.
TEST(blocking_files, a_file_over_its_limit_is_skipped_with_one_line) {
  constexpr std::uintmax_t kIdentityLimit = 64 << 10;
  const std::string identity = payload(AgentHome::session_id());
  for (const std::uintmax_t size : {kIdentityLimit, kIdentityLimit + 1}) {
    SCOPED_TRACE("an info.json of " + std::to_string(size) + " bytes");
    const AgentHome home;
    const fs::path info = home.agent() / "info.json";
    // JSON allows white space after the object, so only the size differs.
    platform::write_file(info, identity + std::string(size - identity.size(), ' '));
    add_pending_row(home.spool(), "friend", "spooled");
    const std::optional<PelkRun> check = run_watched(home, {"hook-check"}, identity);
    ASSERT_TRUE(check) << "did not return";
    const bool over = size > kIdentityLimit;
    expect_outcome(*check, {.status = 0, .names_file = over}, info);
    EXPECT_EQ(bodies_shown(*check),
              over ? std::vector<std::string>{} : std::vector<std::string>{"spooled"});
  }

  // A sparse file: its size costs no disk and no writing.
  constexpr std::uintmax_t kInboxLimit = 13 + 255 + 2 + 1'000'000'000;
  const AgentHome home;
  add_pending_row(home.spool(), "friend", "spooled");
  const fs::path huge = home.inbox() / "1-huge.msg";
  platform::write_file(huge, inbox_message("friend", "huge"));
  fs::resize_file(huge, kInboxLimit + 1);
  drop_inbox_file(home.inbox(), "2-good.msg", "friend", "from the inbox");
  const std::optional<PelkRun> check = run_watched(home, {"hook-check"}, identity);
  ASSERT_TRUE(check) << "did not return";
  expect_outcome(*check, {.status = 0, .names_file = true}, huge);
  EXPECT_NE(check->err.find("larger than"), std::string::npos) << check->err;
  EXPECT_EQ(bodies_shown(*check), (std::vector<std::string>{"spooled", "from the inbox"}));
}

// The platform's reads themselves: refused at once, with the code that
// tells why, and never read past the limit, even where the size the file
// system gives is no bound (a file that grows while it is read).
TEST(blocking_files, a_read_refuses_what_is_no_regular_file_and_stops_at_its_limit) {
  const AgentHome home;
  const fs::path file = home.path() / "file";
  platform::write_file(file, "0123456789");
  EXPECT_EQ(platform::read_regular_file(file, 10), "0123456789");
  EXPECT_EQ(platform::read_regular_file_if_present(home.path() / "missing", 10), std::nullopt);
  const auto code_of = [](auto&& read) {
    try {
      read();
    } catch (const fs::filesystem_error& e) {
      return e.code();
    }
    return std::error_code();
  };
  EXPECT_EQ(code_of([&] { platform::read_regular_file(file, 9); }), std::errc::file_too_large);
  EXPECT_EQ(code_of([&] { platform::read_regular_file(home.path(), 10); }),
            std::errc::invalid_argument);
#ifndef _WIN32
  const fs::path fifo = home.path() / "fifo";
  plant(Kind::kFifo, fifo);
  const fs::path zero = home.path() / "zero";
  plant(Kind::kLinkToDevZero, zero);
  for (const fs::path& path : {fifo, zero}) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(code_of([&] { platform::read_regular_file(path, 10); }), std::errc::invalid_argument);
    EXPECT_EQ(code_of([&] { platform::read_regular_file_if_present(path, 10); }),
              std::errc::invalid_argument);
    EXPECT_EQ(code_of([&] { platform::read_file_head(path, 10); }), std::errc::invalid_argument);
    EXPECT_EQ(code_of([&] { platform::search_file(path, [](platform::FileReader&) {}); }),
              std::errc::invalid_argument);
  }
#endif
#ifdef __linux__
  // A regular file whose size says 0, whatever it holds.
  EXPECT_EQ(platform::file_stamp("/proc/self/maps")->size, 0u);
  EXPECT_EQ(code_of([] { platform::read_regular_file("/proc/self/maps", 10); }),
            std::errc::file_too_large);
#endif
}

}  // namespace
}  // namespace reliability
