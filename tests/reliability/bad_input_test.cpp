// Bad input of every kind, for each command. The hooks fail open: exit 0,
// nothing on standard output, the problem on standard error. deliver fails
// closed: a non-zero exit and nothing written. Either way the stored data
// stays as it was, the error names what caused it, and no error shows a
// message body.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelk_home.h"
#include "platform/files.h"
#include "platform/sqlite.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace reliability {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSpoolBody = "spool body 7f3a, not for error messages";
constexpr std::string_view kInboxBody = "inbox body 51c2, not for error messages";
constexpr std::string_view kGoodPayload = R"({"session_id":"session"})";

/// The home every case starts from: one pending spool row, one inbox file,
/// and the session cache as a lookup leaves it.
void seed(const AgentHome& home) {
  const PelkRun lookup = home.hook_check();
  if (lookup.status != 0 || !platform::entry_exists(home.pelkery() / kSessionCache)) {
    throw std::runtime_error("the lookup that seeds the session cache failed: " + lookup.err);
  }
  add_pending_row(home.spool(), "friend", kSpoolBody);
  drop_inbox_file(home.inbox(), "1-1.msg", "friend", kInboxBody);
}

/// A session cache with one entry per pair, as pelk writes its lines, with
/// a stamp that no info.json has: only a lookup that takes an entry on its
/// word, for the session it names, follows it.
std::string cache_naming(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string text = "pelk session index 1\n";
  for (const auto& [session, agent] : pairs) {
    text += "\"" + std::string(session) + "\"\t" + std::string(agent) + "\t0:0\t0\t0\n";
  }
  return text;
}

using Spoil = void (*)(const AgentHome&);

void nothing(const AgentHome&) {}
void drop_pelkery(const AgentHome& home) { std::filesystem::remove_all(home.pelkery()); }
void info_not_json(const AgentHome& home) {
  platform::write_file(home.agent() / "info.json", "{\"session_id\": \"session\"");
}
void info_without_session(const AgentHome& home) {
  platform::write_file(home.agent() / "info.json", R"({"pelk_id":"agent"})");
}
void spool_not_a_database(const AgentHome& home) {
  platform::write_file(home.spool(), "these bytes are not a SQLite database");
}
void spool_without_delivered(const AgentHome& home) {
  std::filesystem::remove(home.spool());
  platform::Database db(home.spool());
  platform::execute(
      db,
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT "
      "NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT "
      "NULL DEFAULT 0)");
  platform::execute(db,
                    "INSERT INTO messages (from_id, body, created_at) VALUES ('friend', 'old', 0)");
}

/// Queues a message through pelk itself, so the spool has pelk's whole
/// schema (its index included) and opening it needs no write.
void queue_through_pelk(const AgentHome& home) {
  if (home.deliver(AgentHome::agent_id(), "friend", kSpoolBody).status != 0) {
    throw std::runtime_error("deliver failed while seeding");
  }
}

bool is_root() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() == 0;
#endif
}

/// Makes the agent directory read-only for as long as it lives, so that the
/// home can still be removed afterwards.
class ReadOnly {
 public:
  explicit ReadOnly(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::permissions(
        dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  ~ReadOnly() {
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
  }
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;

 private:
  std::filesystem::path dir_;
};

struct Case {
  std::string name;
  std::vector<std::string> args = {};  ///< after the command; deliver's AGENT SENDER
  std::string_view input = {};         ///< the payload, or deliver's body
  Spoil spoil = nothing;
  std::vector<std::string> named = {};  ///< what stderr must name; {home} is the home's path
  bool home_variables = true;
  bool read_only_agent = false;
};

/// `text` with "{home}" and the path after it (to a closing quote or the
/// end) as pelk names that path: in the platform's own form, and inside
/// quotes as quote_value() escapes it (a Windows backslash doubled).
std::string expand(std::string text, const AgentHome& home) {
  const std::string key = "{home}";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return text;
  const bool quoted = at > 0 && text[at - 1] == '"';
  const std::size_t end = quoted ? text.find('"', at) : text.size();
  fs::path path = home.path();
  const std::string relative = text.substr(at + key.size(), end - at - key.size());
  if (!relative.empty()) path /= fs::path(relative.substr(1));
  std::string native = platform::to_utf8(path.make_preferred());
  if (quoted) native = nlohmann::json(native).dump().substr(1, std::string::npos);
  if (quoted) native.pop_back();
  text.replace(at, end - at, native);
  return text;
}

/// `id` as pelk quotes a value on standard error: a JSON string.
std::string shown_value(std::string_view id) {
  return nlohmann::json(std::string(id))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// Runs `command` for case `c` and checks what every refused run must show.
void check_refused(const std::string& command, const Case& c, int expected_status) {
  SCOPED_TRACE(command + ": " + c.name);
  const AgentHome home;
  seed(home);
  c.spoil(home);
  // A hook that finds no agent may record the identities it read.
  const bool with_cache = command == "deliver";
  const std::string before = snapshot(home.path(), with_cache);
  std::vector<std::string> args{command};
  args.insert(args.end(), c.args.begin(), c.args.end());

  PelkRun run;
  {
    std::optional<ReadOnly> read_only;
    if (c.read_only_agent) read_only.emplace(home.agent());
    run = home.run({.args = args, .input = c.input, .home_variables = c.home_variables});
  }

  EXPECT_EQ(run.status, expected_status) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err, "") << "no reason given";
  for (const std::string& part : c.named) {
    EXPECT_NE(run.err.find(expand(part, home)), std::string::npos)
        << "stderr does not name " << expand(part, home) << ": " << run.err;
  }
  EXPECT_EQ(run.err.find(kSpoolBody), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(kInboxBody), std::string::npos) << run.err;
  EXPECT_EQ(snapshot(home.path(), with_cache), before);
  if (command == "deliver") {
    EXPECT_FALSE(platform::entry_exists(home.agent() / kHasMessages));
  }
}

// Both hooks find their agent the same way, so they meet these alike.
const Case kHookCases[] = {
    {.name = "empty payload", .args = {}, .input = "", .named = {"is empty", "PELK_SESSION_ID"}},
    {.name = "invalid JSON", .args = {}, .input = R"({"session_id":)", .named = {"not valid JSON"}},
    {.name = "not an object",
     .args = {},
     .input = R"(["session"])",
     .named = {"not a JSON object"}},
    {.name = "no session_id",
     .args = {},
     .input = R"({"id":"session"})",
     .named = {"no session_id"}},
    {.name = "session_id a number",
     .args = {},
     .input = R"({"session_id":7})",
     .named = {"session_id is not a string"}},
    {.name = "empty session_id",
     .args = {},
     .input = R"({"session_id":""})",
     .named = {"session_id is empty"}},
    {.name = "no data home",
     .args = {},
     .input = kGoodPayload,
     .named = {"QOR_HOME", "HOME"},
     .home_variables = false},
    {.name = "no pelkery",
     .args = {},
     .input = kGoodPayload,
     .spoil = drop_pelkery,
     .named = {"{home}/.qor/pelkery"}},
    // A session that is no agent's, with a sign that an agent was meant: the
    // identity of the agent it was cached for is unusable. See also
    // a_session_that_is_no_agent_is_silent_without_a_sign.
    {.name = "info.json not JSON",
     .args = {},
     .input = kGoodPayload,
     .spoil = info_not_json,
     .named = {R"("{home}/.qor/pelkery/agent/info.json")"}},
    {.name = "info.json without session_id",
     .args = {},
     .input = kGoodPayload,
     .spoil = info_without_session,
     .named = {R"("{home}/.qor/pelkery/agent/info.json")"}},
};

// Only hook-check opens the spool. One that is no database at all is set
// aside instead (malformed_stores_test.cpp); one that pelk cannot use holds
// back no inbox file (stores_apart_test.cpp).

const Case kDeliverCases[] = {
    {.name = "agent ../x", .args = {"../x", "friend"}, .input = kSpoolBody, .named = {R"("../x")"}},
    {.name = "agent a/b", .args = {"a/b", "friend"}, .input = kSpoolBody, .named = {R"("a/b")"}},
    {.name = "empty agent",
     .args = {"", "friend"},
     .input = kSpoolBody,
     .named = {R"(agent id: "")"}},
    {.name = "agent .",
     .args = {".", "friend"},
     .input = kSpoolBody,
     .named = {R"(agent id: ".")"}},
    {.name = "agent ..", .args = {"..", "friend"}, .input = kSpoolBody, .named = {R"("..")"}},
    {.name = "unknown agent",
     .args = {"nobody", "friend"},
     .input = kSpoolBody,
     .named = {R"("{home}/.qor/pelkery/nobody")"}},
    {.name = "empty sender",
     .args = {"agent", ""},
     .input = kSpoolBody,
     .named = {R"(sender id: "")"}},
    {.name = "no data home",
     .args = {"agent", "friend"},
     .input = kSpoolBody,
     .named = {"QOR_HOME", "HOME"},
     .home_variables = false},
    {.name = "no pelkery",
     .args = {"agent", "friend"},
     .input = kSpoolBody,
     .spoil = drop_pelkery,
     .named = {R"("{home}/.qor/pelkery/agent")"}},
    {.name = "spool not a database",
     .args = {"agent", "friend"},
     .input = kSpoolBody,
     .spoil = spool_not_a_database,
     .named = {R"("{home}/.qor/pelkery/agent/spool.db")", "not a database"}},
    {.name = "spool without delivered",
     .args = {"agent", "friend"},
     .input = kSpoolBody,
     .spoil = spool_without_delivered,
     .named = {R"("{home}/.qor/pelkery/agent/spool.db")", R"("delivered")"}},
};

TEST(bad_input, hooks_fail_open_and_change_nothing) {
  for (const char* command : {"hook-check", "hook-idle"}) {
    for (const Case& c : kHookCases) check_refused(command, c, 0);
  }
}

// The host runs the hooks in every session, and most sessions are no
// agent's: that answer is silent, exit 0 and nothing on either stream, and
// changes nothing. Where something says that an agent was meant, the
// diagnostic stays: PELK_SESSION_ID is set, or an agent's identity is
// unusable (it may be the agent meant).
TEST(bad_input, a_session_that_is_no_agent_is_silent_without_a_sign) {
  constexpr std::string_view kNobody = R"({"session_id":"nobody's"})";
  const struct {
    const char* name;
    Env env;
    Spoil spoil;
    std::vector<std::string> named;  ///< empty: silence; {home} is the home's path
  } kCases[] = {
      {"no sign: every identity is usable", {}, nothing, {}},
      {"no sign: two agents, neither names it",
       {},
       [](const AgentHome& home) { home.add_agent("other", "other session"); },
       {}},
      {"sign: PELK_SESSION_ID is set",
       {{"PELK_SESSION_ID", "nobody's"}},
       nothing,
       {R"("nobody's")", R"("{home}/.qor/pelkery")"}},
      {"sign: an info.json that is not JSON",
       {},
       info_not_json,
       {R"("nobody's")", R"("{home}/.qor/pelkery/agent/info.json")"}},
      {"sign: an info.json without session_id",
       {},
       info_without_session,
       {R"("{home}/.qor/pelkery/agent/info.json")"}},
      {"sign: an agent directory without info.json",
       {},
       [](const AgentHome& home) {
         home.add_agent("other", "other session");
         fs::remove(home.pelkery() / "other" / "info.json");
       },
       {R"("{home}/.qor/pelkery/other/info.json")"}},
  };
  for (const char* command : {"hook-check", "hook-idle"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(command) + ": " + c.name);
      const AgentHome home;
      seed(home);
      c.spoil(home);
      const std::string before = snapshot(home.path(), false);
      const PelkRun run = home.run({.args = {command}, .input = kNobody, .env = c.env});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, "");
      if (c.named.empty()) {
        EXPECT_EQ(run.err, "");
      }
      for (const std::string& part : c.named) {
        EXPECT_NE(run.err.find(expand(part, home)), std::string::npos)
            << "stderr does not name " << expand(part, home) << ": " << run.err;
      }
      EXPECT_EQ(snapshot(home.path(), false), before);
      for (const std::string_view sentinel : {kIdleReady, kHasMessages}) {
        EXPECT_FALSE(platform::entry_exists(home.agent() / sentinel)) << sentinel;
      }
    }
  }
}

// Names that would leave the data home or mean something else on Windows
// are refused on every platform, so that a name is valid everywhere or
// nowhere. "Z:victim" joins as a path of its own on Windows (drive-relative),
// "a:b" names a stream, "agent." and "agent " are the agent "agent" there, and
// the device names are devices in every folder.
const std::string kBadNames[] = {
    "Z:victim",
    "a:b",
    "a<b",
    "a>b",
    "a\"b",
    "a|b",
    "a?b",
    "a*b",
    "a\x01b",
    "a\x1f",
    "tab\tname",
    "line\nfeed",
    "agent.",
    "agent ",
    "a..",
    "CON",
    "nul",
    "Aux",
    "prn",
    "COM0",
    "Com1",
    "lpt9",
    "LPT0",
    "nul.txt",
    "Com1.log",
    "aux .txt",
    "con.a.b",
    "caf\xE9",
    std::string(256, 'a'),
};

TEST(bad_input, deliver_fails_closed_and_writes_nothing) {
  for (const Case& c : kDeliverCases) check_refused("deliver", c, 1);
  for (const std::string& name : kBadNames) {
#ifdef _WIN32
    // Every argument reaches a Windows child as UTF-16, which this does not convert to.
    if (name == "caf\xE9") continue;
#endif
    const std::string shown = shown_value(name);
    check_refused("deliver",
                  {.name = "agent " + shown,
                   .args = {name, "friend"},
                   .input = kSpoolBody,
                   .named = {"not a valid agent id: " + shown}},
                  1);
    check_refused("deliver",
                  {.name = "sender " + shown,
                   .args = {"agent", name},
                   .input = kSpoolBody,
                   .named = {"not a valid sender id: " + shown}},
                  1);
  }
}

// The rules refuse no more than they must: these are ordinary names.
TEST(bad_input, names_near_the_refused_ones_are_accepted) {
  const std::string kNames[] = {"a.b",
                                "CONSOLE",
                                "COM10",
                                "nul_",
                                "LPT",
                                "con-agent",
                                "a b",
                                ".a",
                                "a.msg",
                                "-",
                                "\xC3\xA9t\xC3\xA9",
                                std::string(255, 'a')};
  for (const std::string& name : kNames) {
    SCOPED_TRACE(shown_value(name));
    const AgentHome home;
    // Dot names in pelkery are pelk's own. A directory of 255 bytes would put
    // the home's paths past Windows's 260-character limit, which the home's
    // own removal does not pass either; such a name is tried as a sender.
    const bool agent_name = name.front() != '.' && name.size() < 128;
    if (agent_name) {
      home.add_agent(name, "other");
      const PelkRun as_agent = home.deliver(name, "friend", "to an odd name");
      EXPECT_EQ(as_agent.status, 0) << as_agent.err;
      const fs::path agent = home.pelkery() / fs::path(std::u8string(name.begin(), name.end()));
      EXPECT_EQ(rows(agent / "spool.db").size(), 1u);
    }
    const PelkRun as_sender = home.deliver(AgentHome::agent_id(), name, "from an odd name");
    EXPECT_EQ(as_sender.status, 0) << as_sender.err;
    const auto shown = shown_messages(home.hook_check().out);
    ASSERT_EQ(shown.size(), 1u);
    // Every valid sender shows whole, the longest too, so a reply reaches it.
    EXPECT_EQ(shown.front().sender, name);
  }
}

// Faults pelk gets past: the messages still come out, and the fault is
// named on standard error.
TEST(bad_input, recoverable_faults_still_deliver) {
  struct Recoverable {
    const char* name;
    std::string_view payload;
    Env env;
    Spoil spoil;
    std::string named;  ///< what stderr must name, if anything; {home} is the home's path
  };
  const Recoverable kCases[] = {
      {"garbage session cache",
       kGoodPayload,
       {},
       [](const AgentHome& home) {
         platform::write_file(home.pelkery() / kSessionCache, "\x01garbage{");
       },
       R"("{home}/.qor/pelkery/.session-cache")"},
      {"session cache names a removed agent",
       kGoodPayload,
       {},
       [](const AgentHome& home) {
         platform::write_file(home.pelkery() / kSessionCache, cache_naming({{"session", "gone"}}));
       },
       ""},
      {"bad payload, PELK_SESSION_ID set",
       "{oops",
       {{"PELK_SESSION_ID", "session"}},
       nothing,
       "not valid JSON"},
      // A tampered cache whose entry would leave pelkery, or name the
      // agent "agent" under another id on Windows, is not followed.
      {"session cache names agent.",
       kGoodPayload,
       {},
       [](const AgentHome& home) {
         platform::write_file(home.pelkery() / kSessionCache,
                              cache_naming({{"session", "agent."}}));
       },
       ""},
      {"session cache names a drive-relative path",
       kGoodPayload,
       {},
       [](const AgentHome& home) {
         platform::write_file(home.pelkery() / kSessionCache,
                              cache_naming({{"session", "Z:agent"}, {"other", "nul"}}));
       },
       ""},
      {"inbox file without header",
       kGoodPayload,
       {},
       [](const AgentHome& home) {
         platform::write_file(home.inbox() / "0-0.msg", "no header at all");
       },
       R"("{home}/.qor/pelkery/agent/inbox/0-0.msg")"},
      // Whoever reads a sentinel only asks whether something is there.
      {"sentinels that are directories",
       kGoodPayload,
       {},
       [](const AgentHome& home) {
         for (const std::string_view sentinel : {kIdleReady, kHasMessages}) {
           fs::create_directories(home.agent() / sentinel / "inner");
           platform::write_file(home.agent() / sentinel / "inner" / "file", "x");
         }
       },
       ""},
  };
  for (const Recoverable& c : kCases) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    seed(home);
    c.spoil(home);
    const PelkRun run = home.run({.args = {"hook-check"}, .input = c.payload, .env = c.env});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(shown_messages(run.out).size(), 2u) << run.err;
    EXPECT_EQ(pending_rows(home.spool()), 0u);
    if (!c.named.empty()) {
      EXPECT_NE(run.err.find(expand(c.named, home)), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find(kSpoolBody), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kInboxBody), std::string::npos) << run.err;
    // The agent is busy, and everything was handed over.
    for (const std::string_view sentinel : {kIdleReady, kHasMessages}) {
      EXPECT_FALSE(platform::entry_exists(home.agent() / sentinel)) << sentinel;
    }
    // The cache is rewritten to what the lookup found.
    const std::string cache = platform::read_file(home.pelkery() / kSessionCache);
    EXPECT_NE(cache.find("\n\"session\"\tagent\t"), std::string::npos) << cache;
  }
  // The file pelk cannot read stays for a person to look at, out of the inbox.
  const AgentHome home;
  platform::write_file(home.inbox() / "0-0.msg", "no header at all");
  EXPECT_EQ(home.hook_check().status, 0);
  EXPECT_EQ(platform::read_file(home.agent() / "inbox-unreadable" / "0-0.msg"), "no header at all");
}

/// A cache whose entry of "session" starts `before` bytes before the end of
/// the first 64 KiB, after one long entry of another session.
std::string cut_at_first_piece(std::size_t before) {
  const std::string header = "pelk session index 1\n";
  const std::string tail = "\"\tfiller\t0:0\t0\t0\n";
  const std::size_t name = 64 * 1024 - before - header.size() - 1 - tail.size();
  return header + "\"" + std::string(name, 'o') + tail +
         cache_naming({{"session", "zz-agent"}}).substr(header.size());
}

/// A sorted cache with `before` entries of sessions that sort before
/// "session", then `entry` (or nothing), then `after` entries that sort after
/// it, the nearest of them differing from "session" in its last characters:
/// a lookup that halves the file must land on the one entry.
std::string sorted_cache(int before, std::string_view entry, int after) {
  std::string text = "pelk session index 1\n";
  const auto add = [&](const std::string& session, int n) {
    text += "\"" + session + "\"\tagent-" + std::to_string(n) + "\t0:0\t0\t0\n";
  };
  for (int n = 0; n < before; ++n) add("a" + std::to_string(100000 + n), n);
  if (before > 0) add("sessio", 0);
  text += entry;
  if (after > 0) add("session-", 0);
  for (int n = 0; n < after; ++n) add("t" + std::to_string(100000 + n), n);
  return text;
}

// The session cache is a hint that the lookup reads for one entry. Two
// agents claim the session here; a scan picks the least name, "agent", so
// "zz-agent" comes only from a cache entry that was taken as one. Anything
// that does not name the session as an entry's first field is no entry, and
// the scan's answer replaces the cache.
TEST(session_cache, only_an_entry_of_the_session_is_taken) {
  const struct {
    std::string text;
    bool taken;
  } kCases[] = {
      {cache_naming({{"session", "zz-agent"}}), true},
      {cache_naming({{"other", "agent"}, {"session", "zz-agent"}}), true},
      // The session's name in another field of a line.
      {"pelk session index 1\n\"other\"\tsession\t0:0\t0\t0\n\"x\"\tzz-agent\tsession\t0\t0\n",
       false},
      {"pelk session index 1\n\"session\"\t\t0:0\t0\t0\n", false},  // no agent
      {R"({"session":"zz-agent"})", false},  // no header: an older pelk's cache
      // After a line longer than any probe, the entry cut by the end of a
      // piece that the lookup reads (4 KiB pieces end at 64 KiB too).
      {cut_at_first_piece(1), true},
      {cut_at_first_piece(6), true},
      {cut_at_first_piece(15), true},
      // The entry first, in the middle and last of some 200 KiB, or missing.
      {sorted_cache(0, "\"session\"\tzz-agent\t0:0\t0\t0\n", 3000), true},
      {sorted_cache(1500, "\"session\"\tzz-agent\t0:0\t0\t0\n", 1500), true},
      {sorted_cache(3000, "\"session\"\tzz-agent\t0:0\t0\t0\n", 0), true},
      {sorted_cache(1500, "", 1500), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.size() > 300 ? c.text.substr(0, 300) + "..." : c.text);
    const AgentHome home;
    home.add_agent("zz-agent", AgentHome::session_id());
    const fs::path cache = home.pelkery() / kSessionCache;
    platform::write_file(cache, c.text);
    for (const char* agent : {"agent", "zz-agent"}) {
      platform::write_file(home.pelkery() / agent / kIdleReady, "");
    }
    const PelkRun run = home.hook_check();
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string picked = c.taken ? "zz-agent" : "agent";
    const std::string other = c.taken ? "agent" : "zz-agent";
    EXPECT_FALSE(platform::entry_exists(home.pelkery() / picked / kIdleReady));
    EXPECT_TRUE(platform::entry_exists(home.pelkery() / other / kIdleReady));
    EXPECT_EQ(platform::read_file(cache) == c.text, c.taken) << platform::read_file(cache);
  }
}

// The cache holds every agent's session beside a stamp of its info.json, and
// a lookup reads only the identities whose stamps changed. An agent started
// again names its new session in an info.json of the same size, written in
// place (same file) within one tick of the file system's clock: its stamp
// is the same. It must still be found at the first check of the new
// session, and no longer for the old one.
TEST(session_cache, an_identity_rewritten_within_one_clock_tick_is_read_again) {
  const AgentHome home;
  home.add_agent("other-agent", "other-session");
  ASSERT_EQ(home.hook_check().status, 0);  // writes the cache
  const fs::path info = home.pelkery() / "agent" / "info.json";
  const auto written = fs::last_write_time(info);
  const std::string before = platform::read_file(info);
  std::string after = before;
  after.replace(after.find("\"session\""), 9, "\"sessioN\"");
  platform::write_file(info, after);
  fs::last_write_time(info, written);
  ASSERT_EQ(platform::file_stamp(info)->size, before.size());

  add_pending_row(home.spool(), "friend", "for the new session");
  const PelkRun old_session = home.hook_check();
  EXPECT_EQ(old_session.status, 0);
  EXPECT_TRUE(shown_messages(old_session.out).empty()) << old_session.out;
  const PelkRun new_session =
      home.run({.args = {"hook-check"}, .input = R"({"session_id":"sessioN"})"});
  EXPECT_EQ(bodies_shown(new_session), std::vector<std::string>{"for the new session"})
      << new_session.err;
}

// A session that is no agent's is the host's most frequent call. It writes
// nothing but the session cache, whatever state the cache is in: none yet,
// one that knows every agent, or one that is behind an agent's new
// info.json. When it writes the cache: no_agent_lookup_test.cpp.
TEST(session_cache, a_session_that_is_no_agents_writes_nothing_but_the_cache) {
  const struct {
    const char* name;
    void (*prepare)(const AgentHome&);
  } kCases[] = {
      {"no cache", [](const AgentHome&) {}},
      {"a cache of every agent", [](const AgentHome& home) { home.hook_check(); }},
      {"a cache behind an agent's info.json",
       [](const AgentHome& home) {
         home.hook_check();
         home.add_agent("agent", "a-new-session-of-agent");
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    home.add_agent("other-agent", "other-session");
    c.prepare(home);
    const std::string before = snapshot(home.path(), false);
    const PelkRun run = home.run({.args = {"hook-check"}, .input = R"({"session_id":"nobody's"})"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(snapshot(home.path(), false), before);
  }
}

// hook-check clears .has-messages before it looks at the stores. When it
// cannot look (an inbox it cannot list) or cannot drain, messages may still
// wait, so it must raise the sentinel again before it exits.
TEST(bad_input, hook_check_keeps_has_messages_when_it_cannot_drain) {
  const struct {
    const char* name;
    Spoil spoil;
    std::string named;               ///< {home} is the home's path
    std::vector<std::string> shown;  ///< from the store that can be read
  } kCases[] = {
      {"inbox not listable, no spool",
       [](const AgentHome& home) {
         std::filesystem::remove(home.spool());
         std::filesystem::remove_all(home.inbox());
         platform::write_file(home.inbox(), "a file where the inbox should be");
       },
       "cannot list the inbox",
       {}},
      {"spool without delivered",
       spool_without_delivered,
       R"("{home}/.qor/pelkery/agent/spool.db")",
       {std::string(kInboxBody)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    seed(home);
    c.spoil(home);
    platform::write_file(home.agent() / kHasMessages, "");
    const PelkRun run = home.hook_check();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(bodies_shown(run), c.shown);
    EXPECT_NE(run.err.find(expand(c.named, home)), std::string::npos) << run.err;
    EXPECT_TRUE(platform::entry_exists(home.agent() / kHasMessages));
  }
}

// A pending spool row must not be shown when it cannot be marked delivered:
// it would come again on every check.
TEST(bad_input, read_only_agent_directory_changes_nothing) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows ignores the read-only attribute of a directory";
#endif
  if (is_root()) GTEST_SKIP() << "root writes to read-only directories, so nothing fails as root";
  const Case check{.name = "agent directory read-only",
                   .input = kGoodPayload,
                   .spoil = queue_through_pelk,
                   .named = {R"("{home}/.qor/pelkery/agent/spool.db")"},
                   .read_only_agent = true};
  check_refused("hook-check", check, 0);
  const Case idle{.name = "agent directory read-only",
                  .input = kGoodPayload,
                  .named = {"{home}/.qor/pelkery/agent/.idle-ready"},
                  .read_only_agent = true};
  check_refused("hook-idle", idle, 0);
  const Case deliver{.name = "agent directory read-only",
                     .args = {"agent", "friend"},
                     .input = kSpoolBody,
                     .named = {R"("{home}/.qor/pelkery/agent/spool.db")"},
                     .read_only_agent = true};
  check_refused("deliver", deliver, 1);
}

}  // namespace
}  // namespace reliability
