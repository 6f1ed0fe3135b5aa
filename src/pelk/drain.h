// The drain: what a hook-check hands the host. It takes the pending
// messages of an agent's spool and inbox, writes them as one hook reply on
// standard output, and only then lets them go from both stores.
#pragma once

#include <string_view>

#include "pelk/home.h"

namespace pelk {

/// Drains both stores of `agent`; returns whether messages stay pending.
///
/// A spool that SQLite finds malformed fails this check and every later
/// one, so the messages delivered to it since would never be shown, nor
/// those in the inbox, which the same drain reads. It is set aside and a
/// new one takes its place, and the drain runs again, unless it had already
/// begun its reply: the host takes one reply only.
bool drain_stores(const AgentDir& agent, std::string_view event_name);

}  // namespace pelk
