// The process runner's throughput: a child that writes 256 MiB to each of
// its outputs, captured whole, timed against cat copying the same 512 MiB
// from the same writer to /dev/null; and, against the same cat, the cost of
// the memory that a capture fills.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "support.h"
#include "tool_paths.h"

namespace bench {
namespace {

constexpr std::uint64_t kEach = std::uint64_t{256} << 20;

Step capture_step() {
  return child_step(spawn_options(fs::path(kFlood), {std::to_string(kEach), std::to_string(kEach)}),
                    "", [](const Outcome& outcome) {
                      const bool whole = outcome.status == 0 && outcome.out.size() == kEach &&
                                         outcome.err.size() == kEach;
                      return whole ? std::string()
                                   : std::string("the capture lost or gained bytes");
                    });
}

Step cat_step() {
  // The pipeline's status is cat's, so a failing writer says so on stderr.
  return child_step(
      spawn_options(fs::path(kShell),
                    {"-c", R"({ "$0" "$1" 0 || echo "flood failed" >&2; } | cat > /dev/null)",
                     std::string(kFlood), std::to_string(2 * kEach)}),
      "", [](const Outcome& outcome) {
        const bool ok = outcome.status == 0 && outcome.out.empty() && outcome.err.empty();
        return ok ? std::string() : describe("cat failed", outcome);
      });
}

void capture(benchmark::State& state) {
  time_against_floor(state, cat_step(), capture_step());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kEach));
}

/// What any capture must pay and cat does not: 512 MiB of memory that the
/// kernel has never handed out, faulted in page by page. cat reuses one
/// small buffer, and /dev/null keeps nothing.
Step fresh_memory_step() {
  auto run = [] {
    Outcome outcome;
    outcome.out.assign(kEach, 'o');
    outcome.err.assign(kEach, 'e');
    benchmark::DoNotOptimize(outcome.out.data());
    benchmark::DoNotOptimize(outcome.err.data());
    return outcome;
  };
  return {.run = run, .judge = [](const Outcome& outcome) {
            return outcome.out.size() + outcome.err.size() == 2 * kEach ? std::string()
                                                                        : std::string("short");
          }};
}

void fresh_memory(benchmark::State& state) {
  time_against_floor(state, cat_step(), fresh_memory_step());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kEach));
}

void throughput_defaults(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond);
  timed(b, {.iterations = 2, .repetitions = 5});
}

BENCHMARK_CAPTURE(guarded, capture, capture)
    ->Name("runner/capture_256MiB_each")
    ->Apply(throughput_defaults);
BENCHMARK_CAPTURE(guarded, fresh_memory, fresh_memory)
    ->Name("runner/fresh_memory_512MiB")
    ->Apply(throughput_defaults);

}  // namespace
}  // namespace bench
