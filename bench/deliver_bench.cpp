// deliver: one message at a time, and four senders at once into one spool,
// each timed against the floor run the same way.

#include <benchmark/benchmark.h>

#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tool_paths.h"

namespace bench {
namespace {

constexpr std::string_view kAgent = "bench-agent";
constexpr std::string_view kBody = "bench message\n";

std::int64_t spool_rows(const fs::path& perch) {
  platform::Database spool(perch / "spool.db");
  return query_count(spool, "SELECT COUNT(*) FROM messages");
}

std::string judge_done(const Outcome& outcome) {
  return outcome.status == 0 && outcome.err.empty() ? std::string()
                                                    : describe("deliver failed", outcome);
}

Step deliver_step(const ToolHome& home) {
  return child_step(deliver_options(home, kAgent), std::string(kBody), judge_done);
}

/// The no-op program in deliver's place: same arguments, environment, body.
Step floor_step(const ToolHome& home) {
  platform::SpawnOptions options = deliver_options(home, kAgent);
  options.program = fs::path(kNoopHook);
  return child_step(std::move(options), std::string(kBody), judge_done);
}

void deliver_one_in(benchmark::State& state, const ToolHome& home) {
  const fs::path perch = home.add_agent(kAgent, "bench-session");
  const Step deliver = deliver_step(home);
  // The first message creates the spool; the steady state has one.
  if (!run_untimed(state, deliver, "the first deliver")) return;
  time_against_floor(state, floor_step(home), deliver);
  if (state.error_occurred()) return;
  expect(state, spool_rows(perch) == state.iterations() + 1, "a message went missing");
}

void deliver_one(benchmark::State& state) {
  const ToolHome home(kHomePrefix);
  deliver_one_in(state, home);
}

/// The same with the home on tmpfs, where the COMMIT waits for no device:
/// the difference is the cost of making the message durable.
void deliver_one_on_tmpfs(benchmark::State& state) {
  const ToolHome home(kHomePrefix, kTmpfs);
  deliver_one_in(state, home);
}

/// `step` run `count` times, one after another; what failed first, if any.
std::string run_many(const Step& step, int count) noexcept {
  try {
    for (int i = 0; i < count; ++i) {
      if (std::string failure = step.judge(step.run()); !failure.empty()) return failure;
    }
    return {};
  } catch (const std::exception& error) {
    return error.what();
  }
}

/// `senders` threads at once, each running `step` `per_sender` times. The
/// outcome carries the first failure on stderr, and status 1 with it.
Step concurrently(Step step, int senders, int per_sender) {
  auto run = [step = std::move(step), senders, per_sender] {
    std::vector<std::string> failures(static_cast<std::size_t>(senders));
    {
      std::vector<JoiningThread> threads;
      for (auto& failure : failures) {
        threads.emplace_back([&] { failure = run_many(step, per_sender); });
      }
    }  // joined here
    for (auto& failure : failures) {
      if (!failure.empty()) return Outcome{.status = 1, .out = {}, .err = std::move(failure)};
    }
    return Outcome{};
  };
  return {.run = std::move(run), .judge = [](const Outcome& outcome) { return outcome.err; }};
}

/// Four senders, each delivering one message after another to the same
/// agent, so they contend for its spool's write lock; the floor is the
/// no-op program run by four threads the same way.
void concurrent_delivers(benchmark::State& state) {
  const ToolHome home(kHomePrefix);
  const fs::path perch = home.add_agent(kAgent, "bench-session");
  if (!run_untimed(state, deliver_step(home), "the first deliver")) return;
  const int senders = static_cast<int>(state.range(0));
  constexpr int kPerSender = 10;
  time_against_floor(state, concurrently(floor_step(home), senders, kPerSender),
                     concurrently(deliver_step(home), senders, kPerSender));
  if (state.error_occurred()) return;
  const std::int64_t messages = state.iterations() * senders * kPerSender;
  state.SetItemsProcessed(messages);
  expect(state, spool_rows(perch) == messages + 1, "a message went missing");
}

BENCHMARK_CAPTURE(guarded, deliver_one, deliver_one)
    ->Name("deliver/one")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply([](benchmark::internal::Benchmark* b) {
      timed(b, {.min_time = 0.3, .repetitions = 8});
    });
BENCHMARK_CAPTURE(guarded, deliver_one_on_tmpfs, deliver_one_on_tmpfs)
    ->Name("deliver/one_on_tmpfs")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply([](benchmark::internal::Benchmark* b) {
      timed(b, {.min_time = 0.3, .repetitions = 8});
    });
BENCHMARK_CAPTURE(guarded, concurrent, concurrent_delivers)
    ->Name("deliver/concurrent")
    ->ArgName("senders")
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply([](benchmark::internal::Benchmark* b) {
      timed(b, {.min_time = 0.5, .repetitions = 5});
    });

}  // namespace
}  // namespace bench
