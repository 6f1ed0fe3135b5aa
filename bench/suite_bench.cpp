// The suite's wall time: the seven tests in one process, under ctest -j2,
// and how much of it the tool's own runs take.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/temp_dir.h"
#include "support.h"
#include "tool_paths.h"

namespace bench {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

Judge judge_passed(std::string_view what, std::string_view summary) {
  return [what = std::string(what), summary = std::string(summary)](const Outcome& outcome) {
    const bool ok = outcome.status == 0 && contains(outcome.out, summary);
    return ok ? std::string() : describe(what + " did not pass", outcome);
  };
}

/// With `tmpfs`, the suite's isolated homes go to a memory file system
/// instead of the system's temporary directory.
Environment temp_dir(bool tmpfs) {
  if (!tmpfs) return {};
  return {{"TMPDIR", std::string(kMemoryTempDir)}};
}

Step suite_step(bool tmpfs = false) {
  return child_step(spawn_options(fs::path(kSuite), {}, temp_dir(tmpfs)), "",
                    judge_passed("the suite", "[  PASSED  ] 7 tests."));
}

struct ToolTimes {
  double seconds = 0;
  std::int64_t runs = 0;
};

/// Sums what timed_pelk logged, one line of nanoseconds per run.
ToolTimes read_tool_times(const fs::path& log) {
  ToolTimes times;
  std::ifstream lines(log);
  for (std::int64_t nanoseconds = 0; lines >> nanoseconds; ++times.runs) {
    times.seconds += static_cast<double>(nanoseconds) * 1e-9;
  }
  return times;
}

/// The suite once more, on timed_pelk, to learn the tool's share of it.
ToolTimes time_tool_runs(benchmark::State& state, bool tmpfs) {
  const platform::TempDir scratch("hook_chain-bench-");
  const fs::path log = scratch.path() / "tool-times";
  Environment env = temp_dir(tmpfs);
  env.emplace_back("HOOK_CHAIN_TOOL_TIMES", log.string());
  const Step timed_suite = child_step(spawn_options(fs::path(kTimedSuite), {}, std::move(env)), "",
                                      judge_passed("the timed suite", "[  PASSED  ] 7 tests."));
  if (!run_untimed(state, timed_suite, "the timed suite")) return {};
  const ToolTimes times = read_tool_times(log);
  expect(state, times.runs > 0, "timed_pelk logged no runs");
  return times;
}

/// Times the seven tests in one process. Between iterations, untimed, the
/// copy on timed_pelk measures the time inside the tool: tool_seconds per
/// run of the suite, and tool_runs, the children it started. With the
/// argument tmpfs:1 the homes live on a memory file system, which shows how
/// much of the harness's time the disk takes.
void one_process(benchmark::State& state) {
  const bool tmpfs = state.range(0) != 0;
  const Step suite = suite_step(tmpfs);
  ToolTimes total;
  for (auto _ : state) {
    const Outcome outcome = suite.run();
    state.PauseTiming();
    const std::string failure = suite.judge(outcome);
    const ToolTimes times = failure.empty() ? time_tool_runs(state, tmpfs) : ToolTimes{};
    total.seconds += times.seconds;
    total.runs += times.runs;
    state.ResumeTiming();
    if (!expect(state, failure.empty(), failure) || state.error_occurred()) break;
  }
  using benchmark::Counter;
  state.counters["tool_seconds"] = Counter(total.seconds, Counter::kAvgIterations);
  state.counters["tool_runs"] = Counter(static_cast<double>(total.runs), Counter::kAvgIterations);
}

/// The seven tests as ctest runs them, two at a time, each in a process of
/// its own; the floor is the suite in one process.
void under_ctest(benchmark::State& state) {
  const Step ctest =
      child_step(spawn_options(fs::path(kCtest), {"--test-dir", std::string(kBuildDir), "-j2", "-R",
                                                  R"(^hook_chain\.)", "-E", "all_seven_at_once"}),
                 "", judge_passed("ctest", "0 tests failed out of 7"));
  time_against_floor(state, suite_step(), ctest);
}

BENCHMARK_CAPTURE(guarded, one_process, one_process)
    ->Name("suite/one_process")
    ->ArgName("tmpfs")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply([](benchmark::internal::Benchmark* b) {
      timed(b, {.iterations = 5, .repetitions = 7});
    });
BENCHMARK_CAPTURE(guarded, ctest, under_ctest)
    ->Name("suite/ctest_j2")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply([](benchmark::internal::Benchmark* b) {
      timed(b, {.iterations = 3, .repetitions = 5});
    });

}  // namespace
}  // namespace bench
