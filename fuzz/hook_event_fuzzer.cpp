// The host's event payload, as any bytes on standard input: parsing never
// throws or crashes, and a result names a session or says why it has none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pelk/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const pelk::HookEvent event = pelk::parse_hook_event(payload);
  if (event.session_id.empty() == event.problem.empty()) __builtin_trap();
  return 0;
}
