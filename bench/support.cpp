/*
 * Turns child processes into benchmark steps and runs them, with set-up for the homes and spool
 * they work on. A step's run yields an Outcome and its judge turns that into text, where empty
 * means success; the text goes through expect, which puts the benchmark in error, and the caller
 * then stops its loop. Run options are built first and moved into a step, so a step can be run
 * again in each iteration. AgentHomes keeps its homes until it is destroyed, and callers hold
 * references into it.
 */
#include "support.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tool_paths.h"

namespace bench {

namespace {

/// Removes every entry of `dir` on several threads at once, ignoring
/// errors: the owner's TempDir takes whatever is left.
void remove_entries_in_parallel(const fs::path& dir) {
  // The listing is finished before the first removal, so no directory is changed while it is being
  // iterated.
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  constexpr std::size_t kThreads = 16;
  // Declared after `entries`, so destroyed first: the joins finish while the reference each thread
  // holds to `entries` is still valid.
  std::vector<JoiningThread> threads;
  for (std::size_t first = 0; first < kThreads; ++first) {
    threads.emplace_back([&entries, first] {
      // Each thread strides through its own indices, thread 3 taking 3, 19, 35 and so on, so no
      // two share an entry and no lock is needed. With fewer than 16 entries the surplus threads
      // end at once.
      for (std::size_t i = first; i < entries.size(); i += kThreads) {
        std::error_code ignored;
        fs::remove_all(entries[i], ignored);
      }
    });
  }
}

// Zero padding makes text order match number order up to 99999, which AgentHomes::with relies on
// for its greatest name: 42 gives agent-00042, which sorts before agent-00100. The buffer has room
// for seven digits and the terminator.
std::string numbered(std::string_view stem, int number) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05d", number);
  return std::string(stem) + digits;
}

using Clock = std::chrono::steady_clock;

/// Runs `step`, adding its seconds to `seconds`; returns its failure.
std::string timed(const Step& step, double& seconds) {
  const auto start = Clock::now();
  const Outcome outcome = step.run();
  // The clock is read before the judge runs, so checking and formatting the output stay out of the
  // figure.
  seconds += std::chrono::duration<double>(Clock::now() - start).count();
  return step.judge(outcome);
}

}  // namespace

platform::SpawnOptions spawn_options(const fs::path& program, std::vector<std::string> args,
                                     Environment env) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.env_overrides = std::move(env);
  return options;
}

Outcome run_child(const platform::SpawnOptions& options, std::string_view input) {
  platform::RunResult result = platform::run(options, input);
  return {result.exit_status, std::move(result.output.out), std::move(result.output.err)};
}

bool expect(benchmark::State& state, bool ok, const std::string& what) {
  if (!ok) state.SkipWithError(what.c_str());
  return ok;
}

std::string describe(const std::string& what, const Outcome& outcome) {
  // A megabyte of output would drown the report; the start says enough.
  constexpr std::size_t kShown = 400;
  // Cutting at 400 bytes can split a multi-byte character; the lossy decoding comes after the cut
  // so that the message is still valid text.
  return what + " (status " + std::to_string(outcome.status) +
         ", stdout: " + platform::decode_utf8_lossy(outcome.out.substr(0, kShown)) +
         ", stderr: " + platform::decode_utf8_lossy(outcome.err.substr(0, kShown)) + ")";
}

bool expect(benchmark::State& state, bool ok, const std::string& what, const Outcome& outcome) {
  // The description is built only on failure, so a passing check does not pay for decoding the
  // output.
  return ok || expect(state, false, describe(what, outcome));
}

bool is_quiet(const Outcome& outcome) {
  // Standard error is held to a stricter rule than standard output: even a lone line feed there
  // counts as noise.
  return outcome.status == 0 &&
         platform::trim_white_space(platform::decode_utf8_lossy(outcome.out)).empty() &&
         outcome.err.empty();
}

std::string judge_quiet(const Outcome& outcome) {
  return is_quiet(outcome) ? std::string() : describe("nothing pending, yet not quiet", outcome);
}

Step child_step(platform::SpawnOptions options, std::string input, Judge judge) {
  return {.run = [options = std::move(options),
                  input = std::move(input)] { return run_child(options, input); },
          .judge = std::move(judge)};
}

bool run_untimed(benchmark::State& state, const Step& step, const std::string& what) {
  const std::string failure = step.judge(step.run());
  return expect(state, failure.empty(), what + ": " + failure);
}

void time_against_floor(benchmark::State& state, const Step& floor, const Step& measured,
                        const std::function<void()>& prepare) {
  double floor_seconds = 0;
  bool floor_first = false;
  for (auto _ : state) {
    // Flipped before use, so the floor leads in the first iteration. Three iterations run floor,
    // measured; measured, floor; floor, measured.
    floor_first = !floor_first;
    double measured_seconds = 0;
    std::string failure = floor_first ? timed(floor, floor_seconds) : std::string();
    if (failure.empty()) {
      if (prepare) prepare();
      failure = timed(measured, measured_seconds);
    }
    if (failure.empty() && !floor_first) failure = timed(floor, floor_seconds);
    // A failed step leaves here before SetIterationTime, so its time is not recorded.
    if (!expect(state, failure.empty(), failure)) break;
    state.SetIterationTime(measured_seconds);
  }
  // The sum is divided by the iteration count: floor runs of 2, 3 and 4 ms are reported as 0.003.
  state.counters["floor_seconds"] =
      benchmark::Counter(floor_seconds, benchmark::Counter::kAvgIterations);
}

std::string agent_id(int number) { return numbered("agent-", number); }
std::string session_id(int number) { return numbered("session-", number); }

const ToolHome& AgentHomes::with(int count) {
  const auto found = homes_.find(count);
  if (found != homes_.end()) return found->second;
  // A std::map does not move its elements when others are added, so references returned for
  // earlier counts stay valid.
  ToolHome& home = homes_.try_emplace(count, kHomePrefix).first->second;
  // The agent under test has the greatest name, so a scan must read every
  // other agent before it can be sure of it.
  for (int i = 0; i + 1 < count; ++i)
    home.add_agent(agent_id(i), session_id(i), fixture::AgentFiles::kBare);
  // Added whatever `count` is, so `count` must be at least 1. A count of 3 gives bare agents 00000
  // and 00001, then 00002 without kBare.
  home.add_agent(agent_id(count - 1), session_id(count - 1));
  // A user's agents were started hours or days ago. pelk trusts its cache
  // only for an info.json written well before the cache, so a home whose
  // identities are all seconds old would be timed reading every one.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // This overload throws when the file is missing, so every agent, the bare ones included, must
  // have its info.json by now.
  for (int i = 0; i < count; ++i)
    fs::last_write_time(home.pelkery() / agent_id(i) / "info.json", long_ago);
  return home;
}

AgentHomes::~AgentHomes() {
  // Each freed directory block may wait for the device; waiting on many at
  // once takes a fraction of the time.
  for (const auto& [count, home] : homes_) remove_entries_in_parallel(home.pelkery());
}

HookRun hook_check_run(const ToolHome& home, std::string_view session_id, const fs::path& program) {
  auto env = home.environment();
  env.emplace_back("PELK_SESSION_ID", session_id);
  // The payload names the same session as the environment, and dump() does the quoting:
  // {"session_id":"session-00007"}.
  nlohmann::ordered_json payload;
  payload["session_id"] = session_id;
  return {.options = spawn_options(program, {"hook-check"}, std::move(env)),
          .payload = payload.dump()};
}

HookRun host_hook_check_run(const ToolHome& home, std::string_view session_id,
                            const fs::path& program) {
  HookRun run = hook_check_run(home, session_id, program);
  auto& env = run.options.env_overrides;
  // Dropping the override only stops this run from setting the variable; the removal below covers
  // a value in the benchmark's own environment.
  std::erase_if(env, [](const auto& pair) { return pair.first == "PELK_SESSION_ID"; });
  run.options.env_removals.push_back("PELK_SESSION_ID");
  return run;
}

platform::SpawnOptions deliver_options(const ToolHome& home, std::string_view agent_id) {
  return spawn_options(fs::path(kPelk), {"deliver", std::string(agent_id), "bench-sender"},
                       home.environment());
}

void insert_messages(platform::Database& spool, int count, bool delivered) {
  // Without an explicit transaction SQLite would commit every row by itself, which makes seeding a
  // large spool slow.
  platform::execute(spool, "BEGIN");
  platform::Statement insert = spool.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered)"
      " VALUES ('bench-sender', ?1, 0, 0, ?2)");
  insert.expect_parameter_count(2);
  for (int i = 0; i < count; ++i) {
    insert.bind_text(1, "bench message " + std::to_string(i));
    insert.bind_int64(2, delivered ? 1 : 0);
    insert.step();
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    insert.reset();
  }
  platform::execute(spool, "COMMIT");
}

std::int64_t query_count(platform::Database& spool, std::string_view sql) {
  platform::Statement query = spool.prepare(sql);
  // Only the first column of the first row is read, so `sql` should be an aggregate such as a
  // count, which gives a row even for an empty table.
  if (!query.step()) throw platform::SqliteError::misuse("no row from: " + std::string(sql));
  return query.column_int64(0);
}

void timed(benchmark::internal::Benchmark* b, Timing timing) {
  if (platform::environment_text("HOOK_CHAIN_BENCH_SMOKE")) {
    b->Iterations(1)->Repetitions(1);
    return;
  }
  // Google Benchmark takes a fixed iteration count or a minimum time, not both, so a positive
  // count wins and min_time is then ignored. With 5 iterations and 7 repetitions, the loop body
  // runs 35 times.
  if (timing.iterations > 0) {
    b->Iterations(timing.iterations);
  } else {
    b->MinTime(timing.min_time);
  }
  b->Repetitions(timing.repetitions);
}

}  // namespace bench
