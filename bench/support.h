// What the benchmarks share: running a child the way the suite's hook runner
// does, a home for the tool with its agent directories, and spool seeding.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fixture/tool_home.h"
#include "platform/process.h"
#include "platform/sqlite.h"

namespace bench {

namespace fs = std::filesystem;

/// What one child gave back: its exit status and both outputs, as bytes.
struct Outcome {
  std::int32_t status = 0;
  std::string out;
  std::string err;
};

using fixture::Environment;

#ifdef __cpp_lib_jthread
using JoiningThread = std::jthread;
#else
/// A thread that is joined when it goes out of scope, for a C++ library
/// without std::jthread (the libc++ that Zig bundles for macOS): all the
/// benchmarks need of it.
class JoiningThread {
 public:
  template <typename Function>
  explicit JoiningThread(Function&& function) : thread_(std::forward<Function>(function)) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&&) = delete;
  ~JoiningThread() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};
#endif

/// Options for `program` with `args`, and `env` set for that child only.
/// Built member by member, so that options the runner gains later keep
/// their defaults.
platform::SpawnOptions spawn_options(const fs::path& program, std::vector<std::string> args,
                                     Environment env = {});

/// Starts the child, writes all of `input`, closes it, drains both outputs
/// together and waits: the steps of the suite's hook runner.
Outcome run_child(const platform::SpawnOptions& options, std::string_view input);

/// Runs `body(state)`; an exception from setup or from a child's pipes
/// becomes an error of the benchmark instead of ending the whole run.
template <typename Body>
void guarded(benchmark::State& state, Body&& body) {
  try {
    body(state);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

/// Turns a broken expectation into an error of the running benchmark, so a
/// figure of a failing run is never reported. Returns `ok`; the caller
/// leaves the loop when it is false.
bool expect(benchmark::State& state, bool ok, const std::string& what);

/// `what`, with the child's status and the start of what it wrote.
std::string describe(const std::string& what, const Outcome& outcome);

/// `expect` for a child: names the status and shows what it wrote.
bool expect(benchmark::State& state, bool ok, const std::string& what, const Outcome& outcome);

/// A hook-check with nothing to hand over exits 0, prints white space at
/// most, and reports nothing: an error path would also print nothing.
bool is_quiet(const Outcome& outcome);

/// What a step must have shown: empty text when all went as expected, else
/// what went wrong.
using Judge = std::function<std::string(const Outcome&)>;

/// One step of a benchmark: `run` is timed, `judge` looks at its outcome
/// afterwards, untimed.
struct Step {
  std::function<Outcome()> run;
  Judge judge;
};

/// The step that runs `options` with `input`.
Step child_step(platform::SpawnOptions options, std::string input, Judge judge);

/// The judge of a hook-check that must have nothing to hand over.
std::string judge_quiet(const Outcome& outcome);

/// Times `measured` against `floor` in every iteration, taking turns at
/// going first, so that both meet the same machine: a busy neighbour slows
/// both, and each repetition carries its own ratio. The benchmark's time is
/// the measured step's (register it with UseManualTime); the floor's time
/// per iteration is the counter floor_seconds. `prepare` runs, untimed,
/// right before each measured step.
void time_against_floor(benchmark::State& state, const Step& floor, const Step& measured,
                        const std::function<void()>& prepare = {});

/// Runs `step` untimed; false (and the benchmark in error) when it failed.
bool run_untimed(benchmark::State& state, const Step& step, const std::string& what);

using fixture::ToolHome;

/// What the names of the benchmarks' homes start with.
inline constexpr std::string_view kHomePrefix = "hook_chain-bench-";

inline fs::path session_cache(const ToolHome& home) { return home.pelkery() / ".session-cache"; }

/// Where the benchmarks put homes on tmpfs.
inline const fs::path kTmpfs = "/dev/shm";

/// Homes with many agents, built on first use and shared by every
/// benchmark and repetition that needs the same number. On some disks each
/// directory removed waits milliseconds for the device, so a home of ten
/// thousand agents per repetition would take most of the run to clean up.
class AgentHomes {
 public:
  AgentHomes() = default;
  AgentHomes(const AgentHomes&) = delete;
  AgentHomes& operator=(const AgentHomes&) = delete;
  ~AgentHomes();

  /// A home with `count` agents, agent-00000 upwards, each naming its own
  /// session, session-00000 upwards.
  const ToolHome& with(int count);

 private:
  std::map<int, ToolHome> homes_;
};

/// Registers the hook-check benchmarks; those with many agents share the
/// homes of `homes`, which must outlive the run.
void register_hook_check_benchmarks(AgentHomes& homes);

/// The agent id and session id of agent `number` in an AgentHomes home.
std::string agent_id(int number);
std::string session_id(int number);

/// One hook-check as the host starts it: the program (pelk, or the floor
/// in its place), the environment, and the event payload.
struct HookRun {
  platform::SpawnOptions options;
  std::string payload;
};

HookRun hook_check_run(const ToolHome& home, std::string_view session_id, const fs::path& program);

/// The same as a host starts it: without PELK_SESSION_ID, which says that
/// the session is meant to be an agent.
HookRun host_hook_check_run(const ToolHome& home, std::string_view session_id,
                            const fs::path& program);

/// `deliver AGENT SENDER`, with no session id, as the suite starts it.
platform::SpawnOptions deliver_options(const ToolHome& home, std::string_view agent_id);

/// Inserts `count` messages in one transaction, all delivered or all pending.
void insert_messages(platform::Database& spool, int count, bool delivered);

/// The single integer that `sql` yields.
std::int64_t query_count(platform::Database& spool, std::string_view sql);

/// How long a benchmark runs: `repetitions` runs of at least `min_time`
/// seconds each, or of exactly `iterations` iterations when that is set.
struct Timing {
  double min_time = 0;
  std::int64_t iterations = 0;
  int repetitions = 1;
};

/// Gives `b` its timing, or, with HOOK_CHAIN_BENCH_SMOKE set, one
/// repetition of one iteration: CI runs every benchmark that way to show
/// that it runs, and judges no figure.
void timed(benchmark::internal::Benchmark* b, Timing timing);

}  // namespace bench
