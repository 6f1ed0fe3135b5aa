// The commands of the pelk command line. Each reads its standard input to
// the end and reports problems on standard error.
#pragma once

#include <string_view>

namespace pelk {

/// Run by the host while the agent works: marks the agent busy and hands it
/// the pending messages of its spool and inbox as a hook reply on standard
/// output, or prints nothing when none are pending. Always returns 0, since
/// the host reads 2 as "block" and any other code as a broken hook.
int hook_check() noexcept;

/// Run by the host when the agent stops: marks the agent idle with
/// .idle-ready. Prints nothing on standard output, because the Stop event
/// takes no reply, and leaves both message stores alone, so waiting messages
/// stay for the next check. Always returns 0.
int hook_idle() noexcept;

/// Queues the body on standard input, bytes unchanged, in the spool of agent
/// `agent_id` as a message from `sender`, then raises .has-messages. Returns
/// 0 on success, else 1 after reporting why.
int deliver(std::string_view agent_id, std::string_view sender) noexcept;

}  // namespace pelk
