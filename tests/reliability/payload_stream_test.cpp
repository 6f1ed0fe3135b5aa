// A payload of many megabytes (a tool's whole output) is read as it comes:
// the hook answers it, and holds no more memory than for a small one.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pelk_home.h"
#include "platform/files.h"
#include "platform/process.h"

namespace reliability {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// 64 MiB of small numbers, the costliest kind of payload for a parser that
// builds the document, with the members pelk needs only at the end.
TEST(payload_stream, a_huge_payload_is_answered_in_little_memory) {
  const AgentHome home;
  add_pending_row(home.spool(), "friend", "after a long tool output");

  platform::SpawnOptions spawn{.program = pelk(),
                               .args = {"hook-check"},
                               .env_overrides = {{"HOME", platform::to_utf8(home.path())},
                                                 {"USERPROFILE", platform::to_utf8(home.path())},
                                                 {"QOR_HOME", platform::to_utf8(home.qor())}},
                               .env_removals = {"PELK_SESSION_ID", "PELK_STOP_AT", "PELK_FAIL_AT"}};
  platform::Child child = platform::Child::spawn(spawn);
  // One MiB of "0," written 64 times: the test holds one piece, not the payload.
  std::string piece;
  while (piece.size() < kMiB) piece += "0,";
  child.write_all(R"({"tool_response":[)");
  for (int i = 0; i < 64; ++i) child.write_all(piece);
  child.write_all(R"(0],"hook_event_name":"PostToolUse","session_id":")" + AgentHome::session_id() +
                  "\"}");
  const platform::CapturedOutput output = child.drain();
  EXPECT_EQ(child.wait(), 0) << output.err;

  const auto shown = shown_messages(output.out);
  ASSERT_EQ(shown.size(), 1u) << output.out << output.err;
  EXPECT_EQ(shown[0].body, "after a long tool output");
  EXPECT_EQ(pending_rows(home.spool()), 0u);
  expect_small_peak(child);
}

}  // namespace
}  // namespace reliability
