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
// - the caller takes the state before and after its look with SQLite, and
//   remembers it only when the two agree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pelk/home.h"

namespace pelk {

/// What one look at the spool tells of its state without opening it with
/// SQLite: its header, which holds the change counter that every writer of
/// a rollback-journal database raises on each commit, and the file's last
/// write time, for a spool made anew, whose counter starts again. Nothing
/// when the file cannot vouch for its state that way: it is not such a
/// database (in write-ahead-log mode, commits leave the main file alone),
/// or a journal lies beside it, which means a write under way or one to
/// roll back.
std::optional<std::string> spool_state(const std::filesystem::path& spool) noexcept;

/// Whether `state` is the one last remembered as having nothing pending.
bool remembered_as_quiet(const AgentDir& agent, std::string_view state) noexcept;

/// Remembers `state` as having nothing pending. Only an optimisation: a
/// failure to write is ignored, and the next check opens the spool again.
void remember_as_quiet(const AgentDir& agent, std::string_view state) noexcept;

}  // namespace pelk
