#include "pelk/commands.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "pelk/agent_lookup.h"
#include "pelk/drain.h"
#include "pelk/home.h"
#include "pelk/output.h"
#include "pelk/payload.h"
#include "pelk/reply.h"
#include "pelk/spool.h"
#include "pelk/stop_point.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

/// Runs `body`, reporting whatever it throws under `command`; returns
/// whether it finished.
template <typename Body>
bool guarded(std::string_view command, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    report(command, e.what());
  } catch (...) {
    report(command, "unexpected error");
  }
  return false;
}

/// Whether PELK_SESSION_ID names a session: whoever sets it (a run by hand,
/// a launcher of agents) means this session to be an agent.
bool meant_to_be_an_agent() {
  const auto id = platform::environment_text("PELK_SESSION_ID");
  return id && !id->empty();
}

/// The agent that the hook event on standard input belongs to, or nothing
/// for a session that is no agent's. That is the most frequent answer of
/// all, since the host runs the hooks in every session, so it is silent;
/// it is named on standard error only where something says that an agent
/// was meant: PELK_SESSION_ID is set, or an agent's identity is unusable.
std::optional<AgentDir> agent_of_hook(std::string_view command, const HookEvent& event) {
  const std::string session_id = session_id_of(event);
  if (event.session_id.empty()) report(command, event.problem + "; using PELK_SESSION_ID");
  const fs::path pelkery = pelkery_dir(data_home());
  Lookup lookup = find_agent(pelkery, session_id);
  if (lookup.agent) return std::move(lookup.agent);
  if (lookup.unusable_count != 0 || meant_to_be_an_agent()) {
    report(command, "no agent in " + quote_value(platform::to_utf8(pelkery)) +
                        " has host session id " + quote_value(session_id) +
                        unusable_identities(lookup));
  }
  return std::nullopt;
}

/// Sentinels are empty marker files whose presence alone carries the
/// meaning. Creates an empty file at `path` unless something already exists
/// there, which then stays as it is. Throws std::filesystem::filesystem_error.
void raise_sentinel(const fs::path& path) {
  if (platform::entry_exists(path)) return;
  platform::write_file(path, "");
}

/// Removes whatever is at `path`, a directory with its contents included; a
/// missing entry is no error. Throws std::filesystem::filesystem_error.
void clear_sentinel(const fs::path& path) {
  try {
    // The usual case, in one call; on Windows it waits out a scanner that
    // holds the file.
    platform::remove_file(path);
    return;
  } catch (const fs::filesystem_error&) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(path, error))) throw;
  }
  // Whoever reads a sentinel only asks whether anything is there, so a
  // directory of that name must go as well.
  std::error_code error;
  fs::remove_all(path, error);
  if (error) throw fs::filesystem_error("cannot remove", path, error);
}

void check(const HookEvent& event) {
  // A reply at an event that takes no context is rejected by the host, and
  // its messages would be lost. Such an event says nothing about whether the
  // agent is busy either, so no sentinel is touched and nothing is looked up.
  // A hook_event_name that names nothing at all is met the same way.
  if (!event.event_problem.empty()) {
    report("hook-check", event.event_problem + ", so the messages stay pending");
    return;
  }
  if (event.event_named && !takes_context(event.event_name)) {
    report("hook-check", "the host takes no messages at event " + quote_value(event.event_name) +
                             ", so they stay pending; is this hook on the wrong event?");
    return;
  }
  const auto found = agent_of_hook("hook-check", event);
  if (!found) return;
  const AgentDir& agent = *found;
  guarded("hook-check", [&] { clear_sentinel(agent.idle_ready()); });
  // Cleared before the stores are read, so a message that arrives meanwhile
  // raises it again and is not forgotten.
  guarded("hook-check", [&] { clear_sentinel(agent.has_messages()); });
  // Until the stores have been looked at and drained, assume the worst: a
  // listing that fails leaves messages waiting just as a failed drain does.
  bool left_over = true;
  guarded("hook-check", [&] { left_over = drain_stores(agent, event.event_name); });
  if (left_over) guarded("hook-check", [&] { raise_sentinel(agent.has_messages()); });
}

void idle(const HookEvent& event) {
  const auto agent = agent_of_hook("hook-idle", event);
  if (agent) raise_sentinel(agent->idle_ready());
}

/// The directory of recipient `agent_id`. Throws naming the value or path.
AgentDir recipient(std::string_view agent_id) {
  const auto found = agent_dir(pelkery_dir(data_home()), agent_id);
  if (!found) throw std::invalid_argument("not a valid agent id: " + quote_value(agent_id));
  const AgentDir& agent = *found;
  std::error_code error;
  if (!fs::is_directory(agent.path, error)) {
    throw std::invalid_argument("no agent directory " + quote_value(platform::to_utf8(agent.path)));
  }
  return agent;
}

void queue(std::string_view agent_id, std::string_view sender, std::string body) {
  if (!is_plain_name(sender)) {
    throw std::invalid_argument("not a valid sender id: " + quote_value(sender));
  }
  const AgentDir agent = recipient(agent_id);
  // The write lock is enough here: deliver shows nothing before its COMMIT,
  // so a COMMIT that fails (under a reader that stays) only fails this run,
  // which says so, and the spool's readers need not wait meanwhile.
  try {
    Spool spool(agent.spool());
    Transaction transaction(spool, Lock::kWrite);
    const std::int64_t now = unix_seconds();
    spool.add(Message{.sender = std::string(sender), .body = std::move(body)}, now);
    // The insert reads only the pages on its way, and a corrupt page
    // elsewhere would fail every check that reads the pending messages, this
    // one included. Reading them as a check does fails this run instead of
    // accepting a message that no check could show.
    spool.visit_pending(now, [](std::int64_t, const Message&) { return true; });
    stop_point("deliver-before-commit");
    transaction.commit();
    stop_point("deliver-after-commit");
  } catch (const SpoolError& e) {
    if (!e.malformed()) throw;
    // Only a check sets a malformed spool aside: a sender must never see
    // success for a message that went into a file set aside.
    throw std::runtime_error(std::string("the message was not queued: ") + e.what() +
                             "; the agent's next hook-check moves this spool aside and starts a "
                             "new one");
  }
  // Raised only now, so that whoever sees it finds the message committed.
  try {
    raise_sentinel(agent.has_messages());
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error(std::string("message queued, but ") + e.what());
  }
}

}  // namespace

int hook_check() noexcept {
  guarded("hook-check", [] { check(read_hook_event(platform::read_standard_input_some)); });
  return 0;
}

int hook_idle() noexcept {
  guarded("hook-idle", [] { idle(read_hook_event(platform::read_standard_input_some)); });
  return 0;
}

int deliver(std::string_view agent_id, std::string_view sender) noexcept {
  // The body is read before anything is checked, so that a sender writing it
  // never meets a closed pipe, whatever we answer.
  const bool done =
      guarded("deliver", [&] { queue(agent_id, sender, platform::read_standard_input()); });
  return done ? 0 : 1;
}

}  // namespace pelk
