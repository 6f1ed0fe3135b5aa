// The benchmarks of what a user pays for the hook commands.
// scripts/bench.sh builds them in Release, runs them and writes BENCHMARKS.md.

#include <benchmark/benchmark.h>

#include "platform/environment.h"
#include "support.h"

int main(int argc, char** argv) {
  platform::prepare_parent_process();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::AgentHomes homes;
  bench::register_hook_check_benchmarks(homes);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
