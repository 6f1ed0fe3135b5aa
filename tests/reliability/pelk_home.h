// What the reliability tests share: an isolated home with one agent, runs of
// the two pelk builds in it, and readers for the spool, the inbox and the
// hook reply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixture/tool_files.h"
#include "fixture/tool_home.h"
#include "platform/process.h"

namespace reliability {

namespace fs = std::filesystem;

/// The shipped pelk, and the test build that stops itself at PELK_STOP_AT
/// and fails at PELK_FAIL_AT.
fs::path pelk();
fs::path pelk_stop_points();

/// One finished run, output bytes as the child wrote them.
struct PelkRun {
  std::int32_t status;
  std::string out;
  std::string err;
};

using Env = fixture::Environment;

struct PelkRunOptions {
  fs::path program = pelk();
  std::vector<std::string> args = {};
  std::string_view input = {};
  Env env = {};                ///< on top of the home's variables
  bool home_variables = true;  ///< false: HOME, USERPROFILE and QOR_HOME unset
};

/// A fresh home in the temporary directory with a data home and one agent,
/// `agent_id()`, whose info.json names host session `session_id()`; removed
/// with everything in it when released.
class AgentHome {
 public:
  AgentHome();

  const fs::path& path() const noexcept { return home_.path(); }
  fs::path qor() const { return home_.qor(); }
  fs::path pelkery() const { return home_.pelkery(); }
  fs::path agent() const { return pelkery() / agent_id(); }
  fs::path spool() const { return agent() / "spool.db"; }
  fs::path inbox() const { return agent() / "inbox"; }
  static std::string agent_id() { return "agent"; }
  static std::string session_id() { return "session"; }

  /// Adds another agent directory whose info.json names `session_id`.
  void add_agent(std::string_view agent_id, std::string_view session_id) const {
    home_.add_agent(agent_id, session_id);
  }

  /// Runs pelk with the home's variables for this child only. PELK_SESSION_ID,
  /// PELK_STOP_AT and PELK_FAIL_AT are never inherited; set them through `env`.
  PelkRun run(const PelkRunOptions& options) const;
  /// hook-check with the payload {"session_id":...} of this home's agent.
  PelkRun hook_check(const fs::path& program = pelk(), Env env = {}) const;
  PelkRun deliver(std::string_view agent_id, std::string_view sender, std::string_view body,
                  const fs::path& program = pelk(), Env env = {}) const;

 private:
  fixture::ToolHome home_;
};

// The spool and the inbox, as every test writes and reads them.
using fixture::add_pending_row;
using fixture::create_spool;
using fixture::drop_inbox_file;
using fixture::inbox_message;
using fixture::kHasMessages;
using fixture::kIdleReady;
using fixture::kSessionCache;
using fixture::pending_rows;
using fixture::Row;
using fixture::rows;

std::size_t inbox_files(const fs::path& inbox);

/// One message element of a hook reply, its texts unescaped.
struct Shown {
  std::string sender;
  std::string body;  ///< for a cut message, the part shown, without the note
  bool truncated = false;
  std::string file;  ///< the file with the whole body, for a cut message
};

/// The messages of hook output `out`: none when it is empty or white space.
/// Otherwise `out` must be exactly one JSON object whose hookSpecificOutput
/// has a string additionalContext holding exactly one pelk_messages element;
/// anything else throws std::runtime_error quoting the output.
std::vector<Shown> shown_messages(std::string_view out);

/// The bodies that hook-check `run` showed, in order.
std::vector<std::string> bodies_shown(const PelkRun& run);

/// Whether `out` is a complete hook reply (see shown_messages).
bool is_complete_reply(std::string_view out);

/// Every file and directory under `root` with its content, one text. The
/// sentinels are left out, and spool.db stands as its rows when it reads as
/// a spool (an absent one as no rows), else as its bytes. So is the session
/// cache unless `with_session_cache`: a lookup that had to read an identity
/// writes it, whatever it finds (no_agent_lookup_test.cpp tests when).
std::string snapshot(const fs::path& root, bool with_session_cache = true);

/// Expects that `child`, which has exited, never held 32 MiB or more, the
/// most a hook may take whatever its input's size. Wine, where the Windows
/// build's tests run, keeps no such counter, so there it checks nothing.
void expect_small_peak(const platform::Child& child);

}  // namespace reliability
