// Many pelk processes on one agent at once, as a host that runs hooks in
// parallel and several senders produce them, and another program reading
// the spool meanwhile: every message must come out exactly once, and no run
// may trip over another's lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture/process_cost.h"
#include "pelk_home.h"
#include "platform/files.h"
#include "platform/sqlite.h"

namespace reliability {
namespace {

constexpr int kProducers = 4;
#ifdef SLOW_PROCESS_START
// A tenth of the messages still has every run overlap with others.
constexpr int kMessagesEach = 25;
#else
constexpr int kMessagesEach = 250;
#endif
constexpr int kCheckers = 2;
// A producer waits before message i until i / kPace checks have finished,
// so the checks interleave with the messages however fast producing is (an
// inbox file takes microseconds, a check a few milliseconds).
constexpr int kPace = 5;
constexpr std::chrono::microseconds kNap{200};

std::string body_of(int producer, int index) {
  return "message " + std::to_string(producer) + "-" + std::to_string(index);
}

/// How one producer queues message `index`: returns the run, if it was one.
using Produce = std::vector<PelkRun> (*)(const AgentHome&, int producer, int index);

std::vector<PelkRun> by_deliver(const AgentHome& home, int producer, int index) {
  return {home.deliver(AgentHome::agent_id(), "sender-" + std::to_string(producer),
                       body_of(producer, index))};
}

std::vector<PelkRun> by_inbox_file(const AgentHome& home, int producer, int index) {
  drop_inbox_file(home.inbox(), std::to_string(producer) + "-" + std::to_string(index) + ".msg",
                  "sender-" + std::to_string(producer), body_of(producer, index));
  return {};
}

/// Runs each of `bodies` on a thread of its own and waits for all; the first
/// exception of any of them is rethrown here.
void run_threads(const std::vector<std::function<void()>>& bodies) {
  std::mutex mutex;
  std::exception_ptr failure;
  std::vector<std::thread> threads;
  for (const auto& body : bodies) {
    threads.emplace_back([&, body] {
      try {
        body();
      } catch (...) {
        const std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

struct Outcome {
  std::vector<PelkRun> produced;  // deliver runs
  std::vector<PelkRun> checks;    // hook-check runs, the final drain included
};

/// Counts down when it goes out of scope, however its thread ends.
struct CountDown {
  std::atomic<int>& count;
  ~CountDown() { --count; }
};

Outcome produce_while_checking(const AgentHome& home, Produce produce) {
  std::vector<std::vector<PelkRun>> produced(kProducers), checks(kCheckers);
  std::atomic<int> producing = kProducers, checking = kCheckers, checks_done = 0;
  std::vector<std::function<void()>> bodies;
  for (int p = 0; p < kProducers; ++p) {
    bodies.emplace_back([&, p] {
      const CountDown done{producing};
      for (int i = 0; i < kMessagesEach; ++i) {
        // Sleeping, not spinning: on a small machine a spin would starve the checks.
        while (checks_done < i / kPace && checking > 0) std::this_thread::sleep_for(kNap);
        for (PelkRun& run : produce(home, p, i)) produced[p].push_back(std::move(run));
      }
    });
  }
  for (int c = 0; c < kCheckers; ++c) {
    bodies.emplace_back([&, c] {
      const CountDown done{checking};
      while (producing > 0) {
        checks[c].push_back(home.hook_check());
        ++checks_done;
      }
    });
  }
  run_threads(bodies);
  Outcome outcome;
  for (auto& runs : produced)
    outcome.produced.insert(outcome.produced.end(), runs.begin(), runs.end());
  for (auto& runs : checks) outcome.checks.insert(outcome.checks.end(), runs.begin(), runs.end());
  // A reply holds only so much, so what came last may take a few more.
  for (int i = 0; i < 100; ++i) {
    outcome.checks.push_back(home.hook_check());
    if (shown_messages(outcome.checks.back().out).empty()) break;
  }
  return outcome;
}

void expect_clean(const std::vector<PelkRun>& runs, const char* what) {
  for (const PelkRun& run : runs) {
    EXPECT_EQ(run.status, 0) << what << " failed: " << run.err;
    EXPECT_EQ(run.err.find("database is locked"), std::string::npos) << what << ": " << run.err;
    EXPECT_EQ(run.err, "") << what << " complained";
  }
}

struct Case {
  const char* name;
  Produce produce;
};

constexpr Case kCases[] = {{"deliver", &by_deliver}, {"inbox file", &by_inbox_file}};

TEST(concurrency, every_message_is_shown_exactly_once) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    const Outcome outcome = produce_while_checking(home, c.produce);
    expect_clean(outcome.produced, "deliver");
    expect_clean(outcome.checks, "hook-check");

    std::map<std::string, int> times_shown;
    for (const PelkRun& run : outcome.checks) {
      for (const Shown& shown : shown_messages(run.out)) ++times_shown[shown.body];
    }
    for (int p = 0; p < kProducers; ++p) {
      for (int i = 0; i < kMessagesEach; ++i) {
        const auto found = times_shown.find(body_of(p, i));
        EXPECT_EQ(found == times_shown.end() ? 0 : found->second, 1) << body_of(p, i);
        if (found != times_shown.end()) times_shown.erase(found);
      }
    }
    EXPECT_TRUE(times_shown.empty()) << "shown but never sent: " << times_shown.begin()->first;
    EXPECT_EQ(pending_rows(home.spool()), 0u);
    EXPECT_EQ(inbox_files(home.inbox()), 0u);
    testing::Test::RecordProperty(std::string(c.name) + " hook-check runs",
                                  static_cast<int>(outcome.checks.size()));
    testing::Test::RecordProperty(std::string(c.name) + " messages", kProducers * kMessagesEach);
  }
}

// Another program reading the spool (a viewer, a backup, sqlite3 after
// BEGIN; SELECT) may keep its read transaction open across many checks, and
// past the busy timeout. A check cannot commit then, so it must not show
// anything either: it gives up, and leaves the messages pending for the
// check after the reader. The three checks run side by side, so that the
// test waits out about one busy timeout instead of three.
TEST(concurrency, a_reader_holding_the_spool_delays_each_message_but_never_repeats_it) {
  constexpr int kChecks = 3;
  const AgentHome home;
  // Queued by pelk, so that the spool has pelk's index: on one without it,
  // the check would meet the reader already when it adds the index.
  for (const char* body : {"first", "second"}) {
    const PelkRun queued = home.deliver(AgentHome::agent_id(), "friend", body);
    ASSERT_EQ(queued.status, 0) << queued.err;
  }
  drop_inbox_file(home.inbox(), "1-1.msg", "friend", "from the inbox");

  std::vector<PelkRun> held(kChecks);
  {
    platform::Database reader(home.spool());
    platform::execute(reader, "BEGIN");
    platform::Statement select = reader.prepare("SELECT count(*) FROM messages");
    ASSERT_TRUE(select.step());
    ASSERT_EQ(select.column_int64(0), 2);
    ASSERT_FALSE(select.step());  // done, yet the transaction keeps its read lock
    std::vector<std::function<void()>> checks;
    for (int i = 0; i < kChecks; ++i) checks.emplace_back([&, i] { held[i] = home.hook_check(); });
    run_threads(checks);
    platform::execute(reader, "COMMIT");
  }
  for (const PelkRun& run : held) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(bodies_shown(run), std::vector<std::string>{}) << "shown under the reader";
    EXPECT_NE(run.err.find("database is locked"), std::string::npos) << run.err;
  }
  EXPECT_EQ(pending_rows(home.spool()), 2u);
  EXPECT_EQ(inbox_files(home.inbox()), 1u);
  EXPECT_TRUE(platform::entry_exists(home.agent() / kHasMessages));

  const PelkRun after = home.hook_check();
  EXPECT_EQ(bodies_shown(after), (std::vector<std::string>{"first", "second", "from the inbox"}))
      << after.err;
  EXPECT_EQ(bodies_shown(home.hook_check()), std::vector<std::string>{}) << "shown again";
  EXPECT_EQ(pending_rows(home.spool()), 0u);
  EXPECT_EQ(inbox_files(home.inbox()), 0u);
}

}  // namespace
}  // namespace reliability
