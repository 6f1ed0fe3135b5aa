// A pelk with one fault, picked per run by PELK_FAULT. It runs the tool under
// test as a child, then breaks one thing about the run: the exit status, the
// output, or the files the tool left behind. The suite must catch every
// fault that breaks the contract, and pass every one that does not.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent_info.h"
#include "faults.h"
#include "fixture_check.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sqlite.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

/// One run of the faulty tool, as the suite started it.
struct Invocation {
  std::vector<std::string> args;  // after the program name
  std::string input;

  std::string_view command() const {
    if (args.empty()) return {};
    return args[0];  // a view of the stored argument, not of a temporary
  }
  fs::path pelkery() const {
    const auto qor = platform::environment_path("QOR_HOME");
    if (!qor) throw std::runtime_error("QOR_HOME is not set");
    return *qor / "pelkery";
  }
  /// The agent directory the run is about: deliver's recipient, or the
  /// agent whose info.json names the hook's session.
  fs::path agent() const {
    if (command() == "deliver") return pelkery() / args.at(1);
    const auto session = platform::environment_text("PELK_SESSION_ID");
    for (const auto& entry : fs::directory_iterator(pelkery())) {
      std::error_code error;
      if (!entry.is_directory(error)) continue;
      const fs::path info = entry.path() / "info.json";
      if (platform::entry_exists(info) &&
          faulty::session_id_in(platform::read_file(info)) == session) {
        return entry.path();
      }
    }
    throw std::runtime_error("no agent for the session");
  }
};

struct Outcome {
  std::int32_t status;
  std::string out;
  std::string err;
};

Outcome run_wrapped_tool(const Invocation& run) {
  platform::RunResult result = platform::run(
      {.program = fs::path(WRAPPED_PELK), .args = run.args, .env_overrides = {}}, run.input);
  return {result.exit_status, std::move(result.output.out), std::move(result.output.err)};
}

[[noreturn]] void kill_self() {
#ifdef _WIN32
  // The status of an access violation, which reads as a negative int32.
  TerminateProcess(GetCurrentProcess(), 0xC0000005);
#else
  std::raise(SIGKILL);
#endif
  std::abort();
}

void write_bytes(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

void touch(const fs::path& path) { platform::write_file(path, ""); }

std::vector<fs::path> message_files(const fs::path& inbox) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(inbox)) {
    if (entry.path().extension() == ".msg") files.push_back(entry.path());
  }
  return files;
}

void for_each_message_file(const Invocation& run, const std::function<void(const fs::path&)>& f) {
  for (const fs::path& file : message_files(run.agent() / "inbox")) f(file);
}

/// Prints the bodies of the rows the tool has marked delivered.
void print_delivered(const Invocation& run, Outcome& outcome) {
  const fs::path spool_path = run.agent() / "spool.db";
  if (!platform::entry_exists(spool_path)) return;
  platform::Database spool(spool_path);
  platform::Statement select = spool.prepare("SELECT body FROM messages WHERE delivered = 1");
  while (select.step()) outcome.out += select.column_text(0);
}

/// What a fault does, at up to three points of the run.
struct Fault {
  std::string_view name;
  std::string_view command;                         // the command it breaks; empty: every command
  std::function<void(const Invocation&)> at_start;  // before the input is read
  std::function<void(const Invocation&)> before_run;
  std::function<void(const Invocation&, Outcome&)> after_run;
};

const std::vector<Fault>& faults() {
  using I = const Invocation&;
  using O = Outcome&;
  static const std::vector<Fault> kFaults = {
      // Exit status.
      {"exit-nonzero", "", {}, {}, [](I, O o) { o.status = 1; }},
      {"check-exits-nonzero", "hook-check", {}, {}, [](I, O o) { o.status = 1; }},
      {"idle-exits-nonzero", "hook-idle", {}, {}, [](I, O o) { o.status = 1; }},
      // Killed after reading its input, so the suite sees the status and
      // not a failed write of the payload.
      {"killed", "hook-check", {}, [](I) { kill_self(); }, {}},
      // Output.
      {"no-output", "hook-check", {}, {}, [](I, O o) { o.out.clear(); }},
      {"reply-without-pelk-messages",
       "hook-check",
       {},
       {},
       [](I, O o) { o.out = faulty::kReplyWithoutPelkMessages; }},
      {"reply-without-body",
       "hook-check",
       {},
       {},
       [](I, O o) { o.out = faulty::kReplyWithoutBody; }},
      {"reply-without-hook-output",
       "hook-check",
       {},
       {},
       [](I, O o) { o.out = faulty::kReplyWithoutHookOutput; }},
      {"invalid-utf8-output",
       "hook-check",
       {},
       {},
       [](I, O o) { o.out = faulty::kInvalidUtf8Output; }},
      {"white-space-only",
       "hook-check",
       {},
       {},
       [](I, O o) {
         if (o.out.empty()) o.out = faulty::kWhiteSpaceOnly;
       }},
      {"stderr-only",
       "hook-check",
       {},
       {},
       [](I, O o) {
         o.out.clear();
         o.err = faulty::kSpoolError;
       }},
      {"idle-prints-line-feed", "hook-idle", {}, {}, [](I, O o) { o.out = "\n"; }},
      {"idle-prints-drained", "hook-idle", {}, {}, [](I i, O o) { print_delivered(i, o); }},
      {"stderr-noise",
       "",
       {},
       {},
       [](I, O o) { o.err += "warning: \xFF noise on standard error\n"; }},
      {"flood",
       "hook-check",
       [](I) {
         const std::string block(faulty::kFloodBytes, 'x');
         write_bytes(stdout, block);
         write_bytes(stderr, block);
       },
       {},
       {}},
      // Sentinels.
      {"keeps-idle-ready", "hook-check", {}, {}, [](I i, O) { touch(i.agent() / ".idle-ready"); }},
      {"keeps-has-messages",
       "hook-check",
       {},
       {},
       [](I i, O) { touch(i.agent() / ".has-messages"); }},
      {"idle-ready-never-set",
       "hook-idle",
       {},
       {},
       [](I i, O) { fs::remove(i.agent() / ".idle-ready"); }},
      {"has-messages-never-set",
       "deliver",
       {},
       {},
       [](I i, O) { fs::remove(i.agent() / ".has-messages"); }},
      {"idle-ready-as-directory",
       "hook-idle",
       {},
       [](I i) { fs::create_directory(i.agent() / ".idle-ready"); },
       {}},
      // Spool.
      {"deletes-spool-rows",
       "hook-check",
       {},
       {},
       [](I i, O) {
         platform::Database spool(i.agent() / "spool.db");
         platform::execute(spool, "DELETE FROM messages");
       }},
      {"adds-pending-row",
       "hook-check",
       {},
       {},
       [](I i, O) {
         platform::Database spool(i.agent() / "spool.db");
         platform::execute(spool,
                           "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'y', 0)");
       }},
      // Inbox.
      {"consumes-inbox",
       "hook-idle",
       {},
       {},
       [](I i, O) { for_each_message_file(i, [](const fs::path& f) { fs::remove(f); }); }},
      {"renames-without-msg",
       "hook-idle",
       {},
       {},
       [](I i, O) {
         for_each_message_file(
             i, [](const fs::path& f) { fs::rename(f, fs::path(f).replace_extension(".done")); });
       }},
      {"upper-cases-msg",
       "hook-idle",
       {},
       {},
       [](I i, O) {
         for_each_message_file(
             i, [](const fs::path& f) { fs::rename(f, fs::path(f).replace_extension(".MSG")); });
       }},
      {"doubles-message",
       "hook-idle",
       {},
       {},
       [](I i, O) {
         for_each_message_file(i, [](const fs::path& f) {
           fs::copy_file(f, f.parent_path() / ("copy-" + f.filename().string()));
         });
       }},
      {"removes-inbox", "hook-idle", {}, {}, [](I i, O) { fs::remove_all(i.agent() / "inbox"); }},
      {"renames-keeping-msg",
       "hook-idle",
       {},
       {},
       [](I i, O) {
         for_each_message_file(
             i, [](const fs::path& f) { fs::rename(f, f.parent_path() / "renamed.msg"); });
       }},
      {"adds-other-entries",
       "hook-idle",
       {},
       {},
       [](I i, O) {
         const fs::path inbox = i.agent() / "inbox";
         touch(inbox / ".msg");
         touch(inbox / "x.MSG");
         touch(inbox / "x.txt");
       }},
      // Session cache.
      {"removes-cache",
       "hook-check",
       {},
       {},
       [](I i, O) { fs::remove(i.pelkery() / ".session-cache"); }},
      {"cache-holds-session-only",
       "hook-check",
       {},
       {},
       [](I i, O) {
         platform::write_file(i.pelkery() / ".session-cache",
                              *platform::environment_text("PELK_SESSION_ID"));
       }},
      {"cache-holds-agent-only",
       "hook-check",
       {},
       {},
       [](I i, O) {
         platform::write_file(i.pelkery() / ".session-cache",
                              platform::to_utf8(i.agent().filename()));
       }},
      {"cache-in-agent-directory",
       "hook-check",
       {},
       {},
       [](I i, O) { fs::rename(i.pelkery() / ".session-cache", i.agent() / ".session-cache"); }},
      // deliver.
      {"deliver-fails",
       "deliver",
       {},
       {},
       [](I, O o) {
         o.status = 1;
         o.err = faulty::kDeliverError;
       }},
      // No fault at all: checks what the suite promises the tool, then runs it.
      {"check-fixture", "", {}, [](I i) { faulty::check_fixture(i.args, i.input); }, {}},
  };
  return kFaults;
}

/// All of standard input, in binary mode since prepare_standard_streams.
std::string read_standard_input() {
  std::string bytes;
  char buffer[64 * 1024];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    bytes.append(buffer, got);
  }
  if (std::ferror(stdin)) throw std::runtime_error("cannot read standard input");
  return bytes;
}

const Fault& fault_named(std::string_view name) {
  for (const Fault& fault : faults()) {
    if (fault.name == name) return fault;
  }
  throw std::invalid_argument("unknown fault: " + std::string(name));
}

int run(int argc, char** argv) {
  const auto name = platform::environment_text(faulty::kFaultVariable);
  if (!name) throw std::invalid_argument(std::string(faulty::kFaultVariable) + " is not set");
  const Fault& fault = fault_named(*name);
  Invocation run{.args = std::vector<std::string>(argv + 1, argv + argc), .input = {}};
  const bool applies = fault.command.empty() || fault.command == run.command();
  if (applies && fault.at_start) fault.at_start(run);
  run.input = read_standard_input();
  if (applies && fault.before_run) fault.before_run(run);
  Outcome outcome = run_wrapped_tool(run);
  if (applies && fault.after_run) fault.after_run(run, outcome);
  write_bytes(stdout, outcome.out);
  write_bytes(stderr, outcome.err);
  return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_standard_streams();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "faulty_pelk: %s\n", e.what());
    return 99;
  }
}
