// Remembers that an agent's spool had nothing pending, so that the checks
// that follow need not open it until someone has written to it.
//
// A host runs hook-check after every tool call, and nearly always nothing
// waits. Opening the spool with SQLite is then most of what the check costs
// (about 0.8 ms of a static pelk's start on a virtual machine), in page
// faults on SQLite's code and memory far more than in its work. The bench
// row hook_check/empty_spool shows it: run as a host runs it, a check of an
// agent with an empty spool cost 1.0 ms over a no-op with this memory and
// 2.6 ms without it, in the same run.
//
// Why a spool in the remembered state still has nothing pending:
// - every commit to a database in rollback-journal mode raises the change
//   counter in its header, so any write since the look changes the state;
// - a spool deleted and made anew may start its counter again, but it gets
//   a new last write time;
// - a commit under way keeps a journal beside the file, and such a spool
//   has no state at all;
// - time only takes messages away (expiry), it never makes one pending;
// - the state is taken before and after the look with SQLite, and is
//   remembered only when the two agree.
#pragma once

#include <cstdint>

#include "pelk/home.h"

namespace pelk {

/// Whether the spool of `agent` may hold a message pending at `now`. A spool
/// in the state that a check last found with nothing pending still has
/// none, since expiry only takes messages away, so it is not opened; any
/// other is looked at with SQLite, and remembered when it has nothing.
/// Throws what the look with SQLite throws.
bool spool_may_have_pending(const AgentDir& agent, std::int64_t now);

}  // namespace pelk
