// hook-check with nothing or something to hand over, each timed against the
// floor: the same payload and environment given to a no-op program of the
// same build, in the same iteration.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fixture/tool_files.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "support.h"
#include "tool_paths.h"

namespace bench {
namespace {

constexpr std::string_view kSession = "bench-session";
constexpr std::string_view kAgent = "bench-agent";

Step hook_check_step(const ToolHome& home, std::string_view session, std::u8string_view program,
                     Judge judge = judge_quiet) {
  HookRun run = hook_check_run(home, session, fs::path(program));
  return child_step(std::move(run.options), std::move(run.payload), std::move(judge));
}

/// The floor for a hook-check of `session` in `home`.
Step floor_step(const ToolHome& home, std::string_view session) {
  return hook_check_step(home, session, kNoopHook);
}

/// The agent under test, with a spool whose table is there and empty.
void add_agent_with_empty_spool(const ToolHome& home) {
  fixture::create_spool(home.add_agent(kAgent, kSession) / "spool.db");
}

/// One untimed hook-check first: it creates what a steady state has (the
/// cache entry, the spool's index), which is what the host meets on every
/// call after the first.
bool prime(benchmark::State& state, const Step& check) {
  return run_untimed(state, check, "the first hook-check");
}

void floor_alone(benchmark::State& state) {
  const ToolHome home(kHomePrefix);
  home.add_agent(kAgent, kSession);
  const Step floor = floor_step(home, kSession);
  for (auto _ : state) {
    const std::string failure = floor.judge(floor.run());
    if (!expect(state, failure.empty(), failure)) break;
  }
}

/// The last of `agents` agents, with the session cache that its first
/// hook-check wrote, as the host meets it on every call after the first.
void warm_cache(benchmark::State& state, AgentHomes& homes) {
  const int agents = static_cast<int>(state.range(0));
  const ToolHome& home = homes.with(agents);
  const std::string session = session_id(agents - 1);
  const Step check = hook_check_step(home, session, kPelk);
  if (!prime(state, check)) return;
  const std::string cache = platform::read_file(session_cache(home));
  if (!prime(state, check)) return;
  // A tool that rewrote its cache on every hit would be timed with a write.
  if (!expect(state, platform::read_file(session_cache(home)) == cache,
              "the tool rewrote its session cache on a hit")) {
    return;
  }
  time_against_floor(state, floor_step(home, session), check);
}

/// The last of `agents` agents, with no session cache: the scan reads them all.
void first_lookup(benchmark::State& state, AgentHomes& homes) {
  const int agents = static_cast<int>(state.range(0));
  const ToolHome& home = homes.with(agents);
  const std::string session = session_id(agents - 1);
  const fs::path cache = session_cache(home);
  // A lookup that finds nothing says so on stderr, so a quiet run found it.
  const Step check = hook_check_step(home, session, kPelk, [&cache](const Outcome& outcome) {
    if (!platform::entry_exists(cache)) return describe("the session was not recorded", outcome);
    return judge_quiet(outcome);
  });
  time_against_floor(state, floor_step(home, session), check, [&cache] {
    std::error_code ignored;
    fs::remove(cache, ignored);
  });
}

void empty_spool(benchmark::State& state) {
  const ToolHome home(kHomePrefix);
  add_agent_with_empty_spool(home);
  const Step check = hook_check_step(home, kSession, kPelk);
  if (!prime(state, check)) return;
  time_against_floor(state, floor_step(home, kSession), check);
}

/// A check after a tool call whose output was large, as a host sends it:
/// the PostToolUse payload holds the tool's whole response, here 1 MiB, the
/// size that hook_contract sends. The floor reads the same payload.
void large_tool_output(benchmark::State& state) {
  const ToolHome home(kHomePrefix);
  add_agent_with_empty_spool(home);
  auto step = [&home](std::u8string_view program) {
    HookRun run = host_hook_check_run(home, kSession, fs::path(program));
    nlohmann::ordered_json payload = nlohmann::ordered_json::parse(run.payload);
    payload["hook_event_name"] = "PostToolUse";
    payload["tool_name"] = "Bash";
    payload["tool_response"] = {{"stdout", std::string(std::size_t{1} << 20, 'x')}, {"stderr", ""}};
    return child_step(std::move(run.options), payload.dump(), judge_quiet);
  };
  const Step check = step(kPelk);
  if (!prime(state, check)) return;
  time_against_floor(state, step(kNoopHook), check);
}

/// A check after a tool call whose response is state.range(0) MiB of small
/// numbers, "0,0,...": the payload a parser that builds the document pays
/// most for, a value for every two bytes. session_id and hook_event_name
/// come last, so nothing can be skipped. The counters give the children's
/// peak memory; the floor reads the same payload.
void huge_tool_output(benchmark::State& state) {
  const ToolHome home(kHomePrefix);
  add_agent_with_empty_spool(home);
  // Written a piece at a time: a runner that held the payload would be
  // counted in the children's peak memory too (see peak_memory_bytes).
  auto piece = std::make_shared<std::string>();
  while (piece->size() < (std::size_t{1} << 20)) *piece += "0,";
  const auto pieces = state.range(0);
  const std::string tail =
      R"(0],"hook_event_name":"PostToolUse","session_id":")" + std::string(kSession) + "\"}";
  auto step = [&](std::u8string_view program, std::optional<std::uint64_t>& peak) {
    HookRun run = host_hook_check_run(home, kSession, fs::path(program));
    return Step{.run =
                    [options = std::move(run.options), piece, pieces, tail, &peak] {
                      platform::Child child = platform::Child::spawn(options);
                      // Both read all of their input before they write.
                      child.write_all(R"({"tool_name":"Bash","tool_response":[)");
                      for (std::int64_t i = 0; i < pieces; ++i) child.write_all(*piece);
                      child.write_all(tail);
                      platform::CapturedOutput output = child.drain();
                      Outcome outcome{.status = child.wait(),
                                      .out = std::move(output.out),
                                      .err = std::move(output.err)};
                      // A run that cannot tell leaves no figure at all.
                      const auto used = child.peak_memory_bytes();
                      peak = used && peak ? std::optional(std::max(*peak, *used)) : std::nullopt;
                      return outcome;
                    },
                .judge = judge_quiet};
  };
  std::optional<std::uint64_t> pelk_peak = 0;
  std::optional<std::uint64_t> floor_peak = 0;
  const Step check = step(kPelk, pelk_peak);
  if (!prime(state, check)) return;
  time_against_floor(state, step(kNoopHook, floor_peak), check);
  if (pelk_peak && floor_peak) {
    state.counters["peak_memory_bytes"] = static_cast<double>(*pelk_peak);
    state.counters["floor_peak_memory_bytes"] = static_cast<double>(*floor_peak);
  }
}

/// Whether the pending select that pelk runs is served by its index, and
/// the plan SQLite chose for it, for the report.
bool pending_select_uses_index(platform::Database& spool, std::string& plan) {
  platform::Statement explain = spool.prepare(
      "EXPLAIN QUERY PLAN SELECT id, from_id, body FROM messages"
      " WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds > ?1)"
      " ORDER BY id");
  bool uses_index = false;
  while (explain.step()) {
    const std::string detail = explain.column_text(3);
    uses_index |= detail.find("INDEX messages_pending") != std::string::npos;
    plan += (plan.empty() ? "" : "; ") + detail;
  }
  return uses_index;
}

/// A spool of `rows` delivered messages: a check must not read them all.
/// The first check adds pelk's index; the plan of the pending select on the
/// result is the benchmark's label.
void delivered_rows(benchmark::State& state) {
  const ToolHome home(kHomePrefix);
  const fs::path perch = home.add_agent(kAgent, kSession);
  {
    platform::Database spool(perch / "spool.db");
    platform::execute(spool, fixture::kCreateMessagesTable);
    insert_messages(spool, static_cast<int>(state.range(0)), true);
  }
  const Step check = hook_check_step(home, kSession, kPelk);
  if (!prime(state, check)) return;
  platform::Database spool(perch / "spool.db");  // opened after pelk's schema step
  std::string plan;
  const bool uses_index = pending_select_uses_index(spool, plan);
  if (!expect(state, uses_index, "the pending select does not use the index: " + plan)) return;
  state.SetLabel(plan);
  time_against_floor(state, floor_step(home, kSession), check);
}

std::int64_t count_of(std::string_view text, std::string_view part) {
  std::int64_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

/// What a drain of `pending` messages must show: each message it printed
/// marked delivered, and all of them when they fit into one reply (the host
/// cuts its context at 10,000 characters, so a large backlog comes out over
/// several checks). Adds the number printed to `handed_over`.
std::string judge_drain(const Outcome& outcome, platform::Database& spool, std::int64_t pending,
                        std::int64_t& handed_over) {
  const std::int64_t shown = count_of(outcome.out, "<message ");
  const std::int64_t marked = query_count(spool, "SELECT COUNT(*) FROM messages WHERE delivered");
  handed_over += shown;
  const bool ok = outcome.status == 0 && outcome.err.empty() && shown > 0 && shown == marked &&
                  (pending > 100 || shown == pending);
  return ok ? std::string()
            : describe("the drain did not hand over and mark the messages", outcome);
}

/// One hook-check over a spool of `pending` messages in `home`; handed_over
/// counts what one check hands over.
void pending_in(benchmark::State& state, const ToolHome& home) {
  const fs::path perch = home.add_agent(kAgent, kSession);
  platform::Database spool(perch / "spool.db");
  platform::execute(spool, fixture::kCreateMessagesTable);
  const std::int64_t count = state.range(0);
  insert_messages(spool, static_cast<int>(count), false);
  std::int64_t handed_over = 0;
  const Step check =
      hook_check_step(home, kSession, kPelk, [&spool, count, &handed_over](const Outcome& outcome) {
        return judge_drain(outcome, spool, count, handed_over);
      });
  time_against_floor(state, floor_step(home, kSession), check,
                     [&spool] { platform::execute(spool, "UPDATE messages SET delivered = 0"); });
  state.counters["handed_over"] =
      benchmark::Counter(static_cast<double>(handed_over), benchmark::Counter::kAvgIterations);
}

void pending(benchmark::State& state) {
  const ToolHome home(kHomePrefix);
  pending_in(state, home);
}

/// The same with the home on tmpfs, where the COMMIT that makes the drain
/// durable waits for no device: the difference is the cost of durability.
void pending_on_tmpfs(benchmark::State& state) {
  const ToolHome home(kHomePrefix, kTmpfs);
  pending_in(state, home);
}

/// A hook-check of a session that no agent names, as a host runs it:
/// without PELK_SESSION_ID; `judge` looks at what it did.
Step stranger_step(const ToolHome& home, std::u8string_view program, Judge judge = judge_quiet) {
  HookRun run = host_hook_check_run(home, "session-of-no-agent", fs::path(program));
  return child_step(std::move(run.options), std::move(run.payload), std::move(judge));
}

/// A session that no agent names, among the agents of an AgentHomes home:
/// the host runs the hooks in every session, and most are no agent's. Run
/// as a host runs it, without PELK_SESSION_ID; it must be quiet.
void no_agent(benchmark::State& state, AgentHomes& homes) {
  const ToolHome& home = homes.with(static_cast<int>(state.range(0)));
  // The cache as the agents' own hooks leave it.
  if (!prime(state, hook_check_step(home, session_id(state.range(0) - 1), kPelk))) return;
  const Step check = stranger_step(home, kPelk);
  if (!prime(state, check)) return;
  time_against_floor(state, stranger_step(home, kNoopHook), check);
}

/// The same in a data home whose agents have no cache entry: no agent's
/// hook has run yet, or the cache was lost. The first such check reads every
/// identity and records their stamps, untimed; from the second on, each one
/// lists and stats, reads none and writes nothing.
void no_agent_uncached(benchmark::State& state, AgentHomes& homes) {
  const ToolHome& home = homes.with(static_cast<int>(state.range(0)));
  const fs::path cache = session_cache(home);
  std::error_code ignored;
  fs::remove(cache, ignored);
  if (!prime(state, stranger_step(home, kPelk))) return;
  const auto recorded = platform::file_stamp(cache);
  if (!expect(state, recorded.has_value(), "the first check recorded no identity")) return;
  const Step check = stranger_step(home, kPelk, [&cache, &recorded](const Outcome& outcome) {
    if (platform::file_stamp(cache) != recorded) {
      return describe("a check that read nothing rewrote the session cache", outcome);
    }
    return judge_quiet(outcome);
  });
  time_against_floor(state, stranger_step(home, kNoopHook), check);
}

/// The floor of a session that is no agent's, in process: listing the
/// agents of an AgentHomes home and taking the stamp of every info.json
/// relative to the open directory, the system calls that such a check
/// cannot do without, since any identity may have been rewritten to name
/// this session since the cache was written. The same calls as pelk's.
void stat_identities(benchmark::State& state, AgentHomes& homes) {
  const int agents = static_cast<int>(state.range(0));
  const ToolHome& home = homes.with(agents);
  for (auto _ : state) {
    int stamped = 0;
    platform::for_each_subdirectory_file_stamp(
        home.pelkery(), "info.json",
        [&stamped](platform::NativeName, const std::optional<platform::FileStamp>& stamp) {
          stamped += stamp.has_value();
        });
    if (!expect(state, stamped == agents, std::to_string(stamped) + " identities stamped")) break;
  }
}

/// Other builds of pelk, to be timed against this one in the same run:
/// HOOK_CHAIN_BENCH_BASELINE as LABEL=PATH pairs separated by ';', each
/// path UTF-8.
std::vector<std::pair<std::string, std::u8string>> baseline_pelks() {
  std::vector<std::pair<std::string, std::u8string>> builds;
  const std::string list = platform::environment_text("HOOK_CHAIN_BENCH_BASELINE").value_or("");
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = std::min(list.find(';', at), list.size());
    const std::string pair = list.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) throw std::invalid_argument("no LABEL= in " + pair);
    builds.emplace_back(
        pair.substr(0, equals),
        std::u8string(pair.begin() + static_cast<std::ptrdiff_t>(equals) + 1, pair.end()));
    at = end + 1;
  }
  return builds;
}

/// The baseline build against this one, in the same iterations, on the two
/// paths that a session cache serves: an agent with a warm cache, and a
/// session that is no agent's. This build is the floor, so the ratio is
/// the baseline's time over this one's, which shows what a faster form of
/// the cache (a mapping, an index) still wins against a plain one.
void baseline(benchmark::State& state, AgentHomes& homes, std::u8string_view other, bool agent) {
  const int agents = static_cast<int>(state.range(0));
  const ToolHome& home = homes.with(agents);
  const std::string session = session_id(agents - 1);
  const auto step = [&](std::u8string_view program) {
    return agent ? hook_check_step(home, session, program) : stranger_step(home, program);
  };
  // Both builds read and write the same cache, and each leaves it alone
  // once it knows every identity.
  if (!prime(state, hook_check_step(home, session, kPelk)) || !prime(state, step(kPelk)) ||
      !prime(state, step(other))) {
    return;
  }
  time_against_floor(state, step(kPelk), step(other));
}

/// A command line for `sh -c`: `program` quoted, then `argument`.
std::string shell_command(std::u8string_view program, std::string_view argument) {
  std::string quoted = "'";
  for (const char8_t c : program) {
    quoted += c == u8'\'' ? std::string("'\\''") : std::string(1, static_cast<char>(c));
  }
  return quoted + "' " + std::string(argument);
}

/// hook-check as a host runs it: its command line through the shell, with
/// the payload on standard input, for an agent whose spool is quiet (the
/// path a host takes most). The floor is the no-op through the same shell,
/// so the ratio is what a host pays for our hook over one that does nothing.
void through_shell(benchmark::State& state) {
  const ToolHome home(kHomePrefix);
  add_agent_with_empty_spool(home);
  auto step = [&home](std::u8string_view program) {
    HookRun run = hook_check_run(home, kSession, fs::path(program));
    run.options.program = "/bin/sh";
    run.options.args = {"-c", shell_command(program, "hook-check")};
    return child_step(std::move(run.options), std::move(run.payload), judge_quiet);
  };
  const Step check = step(kPelk);
  if (!prime(state, check)) return;
  time_against_floor(state, step(kNoopHook), check);
}

void against_floor(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
  timed(b, {.min_time = 0.3, .repetitions = 12});
}

/// The floor's own row, timed as the rows measured against it.
void against_floor_alone(benchmark::internal::Benchmark* b) {
  timed(b, {.min_time = 0.3, .repetitions = 12});
}

/// The sizes of a data home that the growth rows measure.
void agent_counts(benchmark::internal::Benchmark* b) {
  b->ArgName("agents")->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);
}

/// `body` as a benchmark that reports its exceptions as errors.
template <typename Body>
benchmark::internal::Benchmark* add(const char* name, Body body) {
  return benchmark::RegisterBenchmark(name,
                                      [body](benchmark::State& state) { guarded(state, body); });
}

}  // namespace

void register_hook_check_benchmarks(AgentHomes& homes) {
  add("floor", floor_alone)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond)
      ->Apply(against_floor_alone);
  add("hook_check/warm_cache", [&homes](benchmark::State& state) { warm_cache(state, homes); })
      ->Apply(against_floor)
      ->Apply(agent_counts);
  add("hook_check/first_lookup", [&homes](benchmark::State& state) { first_lookup(state, homes); })
      ->Apply(against_floor)
      ->Apply(agent_counts);
  add("hook_check/no_agent", [&homes](benchmark::State& state) { no_agent(state, homes); })
      ->Apply(against_floor)
      ->Apply(agent_counts);
  add("hook_check/no_agent_uncached",
      [&homes](benchmark::State& state) { no_agent_uncached(state, homes); })
      ->Apply(against_floor)
      ->ArgName("agents")
      ->Arg(1000)
      ->Arg(10000);
  add("floor/stat_identities", [&homes](benchmark::State& state) { stat_identities(state, homes); })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond)
      ->Apply(against_floor_alone)
      ->Apply(agent_counts);
  for (const auto& [label, other] : baseline_pelks()) {
    for (const bool agent : {true, false}) {
      const std::string name = "baseline/" + label + (agent ? "/warm_cache" : "/no_agent");
      add(name.c_str(), [&homes, other = other,
                         agent](benchmark::State& state) { baseline(state, homes, other, agent); })
          ->Apply(against_floor)
          ->ArgName("agents")
          ->Arg(1000)
          ->Arg(10000);
    }
  }
  add("hook_check/through_shell", through_shell)->Apply(against_floor);
  add("hook_check/empty_spool", empty_spool)->Apply(against_floor);
  add("hook_check/large_tool_output", large_tool_output)->Apply(against_floor);
  // Each iteration writes the payload twice, to pelk and to the floor: a
  // few are enough for figures of seconds.
  add("hook_check/huge_tool_output", huge_tool_output)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Apply([](benchmark::internal::Benchmark* b) {
        timed(b, {.min_time = 0, .iterations = 2, .repetitions = 3});
      })
      ->ArgName("MiB")
      ->Arg(50)
      ->Arg(200);
  add("hook_check/delivered", delivered_rows)->Apply(against_floor)->ArgName("rows")->Arg(100000);
  add("hook_check/pending", pending)
      ->Apply(against_floor)
      ->ArgName("messages")
      ->Arg(1)
      ->Arg(10)
      ->Arg(100)
      ->Arg(1000);
  add("hook_check/pending_on_tmpfs", pending_on_tmpfs)
      ->Apply(against_floor)
      ->ArgName("messages")
      ->Arg(1);
}

}  // namespace bench
