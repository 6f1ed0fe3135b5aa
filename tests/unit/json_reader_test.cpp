// pelk's streaming reader of its payload against nlohmann-json's parse() of
// the whole document: the same documents accepted, the same members taken,
// in one piece or in many.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelk/json_reader.h"
#include "pelk/payload.h"

namespace {

/// What nlohmann-json makes of `payload`, in the reader's terms.
pelk::JsonMembers as_document(std::string_view payload) {
  pelk::JsonMembers members;
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::parse_error&) {
    return members;  // kInvalid
  } catch (const nlohmann::json::exception&) {
    members.outcome = pelk::JsonMembers::Outcome::kTooLarge;
    return members;
  }
  if (!json.is_object()) {
    members.outcome = pelk::JsonMembers::Outcome::kOther;
    return members;
  }
  members.outcome = pelk::JsonMembers::Outcome::kObject;
  if (const auto session = json.find("session_id"); session != json.end()) {
    members.session_present = true;
    if (session->is_string()) members.session_id = session->get<std::string>();
  }
  if (const auto name = json.find("hook_event_name"); name != json.end()) {
    members.event_present = true;
    members.event_name = name->is_string()
                             ? name->get<std::string>()
                             : name->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return members;
}

pelk::JsonMembers in_pieces(std::string_view payload, std::size_t piece) {
  pelk::JsonMembersReader reader;
  for (std::size_t at = 0; at < payload.size(); at += piece) reader.feed(payload.substr(at, piece));
  return reader.finish();
}

void expect_same(const pelk::JsonMembers& got, const pelk::JsonMembers& want) {
  EXPECT_EQ(got.outcome, want.outcome);
  EXPECT_EQ(got.session_present, want.session_present);
  EXPECT_EQ(got.session_id, want.session_id);
  EXPECT_EQ(got.event_present, want.event_present);
  EXPECT_EQ(got.event_name, want.event_name);
}

std::string nested(std::size_t depth) {
  return R"({"tool_input":)" + std::string(depth, '[') + std::string(depth, ']') +
         R"(,"session_id":"deep"})";
}

using namespace std::string_literals;

// Each where a reader of JSON is easily wrong, or where the two libraries
// differ unless the reader makes up for it.
const std::string kInputs[] = {
    R"({"session_id":"abc","hook_event_name":"Stop"})",
    R"({"tool_response":{"session_id":"inner","hook_event_name":"Stop"},"session_id":"outer"})",
    R"([{"session_id":"in an array"}])",
    R"({"session\u005fid":"escaped key","hook_event_n\u0061me":"Stop"})",
    R"({"session_idx":"a","session":"b","hook_event_name_":"c","x":{"session_id":1}})",
    // The last of duplicate keys counts, whatever the first was.
    R"({"session_id":"first","session_id":"last"})",
    R"({"session_id":"first","session_id":7})",
    R"({"session_id":7,"session_id":"last"})",
    R"({"hook_event_name":5,"hook_event_name":"Stop"})",
    R"({"hook_event_name":"Stop","hook_event_name":[1]})",
    R"({"session_id":"","hook_event_name":""})",
    R"({"session_id":"a\"b\\c\u00e9\ud83d\ude00\n"})",
    // A name that is no string stands as nlohmann-json's text of it.
    R"({"hook_event_name":5})",
    R"({"hook_event_name":null})",
    R"({"hook_event_name":true})",
    R"({"hook_event_name":-0})",
    R"({"hook_event_name":-0.0})",
    R"({"hook_event_name":1.5})",
    R"({"hook_event_name":1e2})",
    R"({"hook_event_name":1E+15})",
    R"({"hook_event_name":1e16})",
    R"({"hook_event_name":0.0001})",
    R"({"hook_event_name":0.00001})",
    R"({"hook_event_name":1e300})",
    R"({"hook_event_name":-1.25e-300})",
    R"({"hook_event_name":1.7976931348623157e308})",
    R"({"hook_event_name":0.1})",
    R"({"hook_event_name":123456789012345678})",
    R"({"hook_event_name":-9223372036854775808})",
    R"({"hook_event_name":18446744073709551615})",
    R"({"hook_event_name":18446744073709551616})",
    R"({"hook_event_name":[1,"a\u0001",{},[]]})",
    R"({"hook_event_name":{"b":1,"a":[2,{"d":null,"c":"\u00e9"}],"b":2}})",
    R"({"hook_event_name":-1e-99999999999999999999})",
    // Numbers beyond a double are refused, those below it are zero.
    R"({"session_id":"s","n":1e400})",
    R"({"session_id":"s","n":-1e400})",
    R"({"session_id":"s","n":1e-400})",
    R"({"session_id":"s","n":1.7976931348623158e308})",
    R"({"session_id":"s","n":1.7976931348623159e308})",
    R"({"session_id":"s","n":1e99999999999999999999})",
    R"({"session_id":"s","n":1e-99999999999999999999})",
    R"({"session_id":"s","n":0e99999999999999999999})",
    R"({"session_id":"s","n":0.000e+000000000000000000000000000001})",
    R"({"session_id":"s","n":1e000000000000000000000000000000000000000001})",
    R"({"session_id":"s","n":[1e2147483648,2]})",
    R"({"session_id":"s","n":123456789012345678901234567890})",
    "{\"session_id\":\"s\",\"n\":1" + std::string(400, '0') + "}",
    // A byte order mark is skipped, and only a whole one at the start.
    "\xEF\xBB\xBF{\"session_id\":\"bom\"}",
    "\xEF\xBB{\"session_id\":\"bom\"}",
    "\xEF\xBB\xBF\xEF\xBB\xBF{}",
    "\xEF\xBB\xBF",
    " \xEF\xBB\xBF{}",
    // After the value: white space, or a NUL and then anything.
    "{\"session_id\":\"s\"} \r\n\t",
    "{\"session_id\":\"s\"} x",
    "{\"session_id\":\"s\"}\0garbage"s,
    "{\"session_id\":\"s\"}\n \0{"s,
    "7\0x"s,
    "\0{}"s,
    "{\"session_id\":\"s\"\0}"s,
    "{\"session_id\":\"s\0\"}"s,
    "{}{}",
    "{},",
    // Strings must be valid UTF-8, with paired surrogates.
    "{\"session_id\":\"\xFF\"}",
    "{\"\xC3\":1,\"session_id\":\"s\"}",
    "{\"session_id\":\"\xED\xA0\x80\"}",
    "{\"session_id\":\"\xC0\xAF\"}",
    "{\"session_id\":\"\xF4\x90\x80\x80\"}",
    "{\"session_id\":\"\xF4\x8F\xBF\xBF\xE2\x82\xAC\"}",
    R"({"session_id":"\ud800"})",
    R"({"session_id":"\udc00"})",
    R"({"session_id":"\ud800\u0041"})",
    R"({"session_id":"\x"})",
    "{\"session_id\":\"tab\there\"}",
    // No extensions, and no leniency.
    R"({/* c */"session_id":"s"})",
    R"({"session_id":"s",})",
    R"([1,])",
    R"({"session_id":'s'})",
    R"({session_id:"s"})",
    R"({"session_id":"s"} // c)",
    R"({"n":01})",
    R"({"n":1.})",
    R"({"n":.5})",
    R"({"n":-})",
    R"({"n":1e})",
    R"({"n":+1})",
    R"({"n":NaN})",
    R"({"n":tru})",
    // Not objects, or not whole.
    R"("session_id")",
    "7",
    "null",
    R"([1,2])",
    R"([1,2)",
    R"({"session_id":)",
    R"({"session_id")",
    "{",
    "",
    " \n",
    nested(900),
};

TEST(JsonMembersReader, takes_what_a_whole_document_parse_takes_in_any_pieces) {
  for (const std::string& input : kInputs) {
    SCOPED_TRACE(
        nlohmann::json(input).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    const pelk::JsonMembers want = as_document(input);
    expect_same(pelk::read_json_members(input), want);
    for (const std::size_t piece : {1, 2, 3, 5, 64}) {
      SCOPED_TRACE("in pieces of " + std::to_string(piece));
      expect_same(in_pieces(input, piece), want);
    }
  }
}

TEST(JsonMembersReader, refuses_nesting_beyond_its_depth_limit) {
  const std::size_t limit = pelk::JsonMembersReader::kMaxDepth;
  // The object is one level: the array nests one level less than asked.
  EXPECT_EQ(pelk::read_json_members(nested(limit - 1)).outcome,
            pelk::JsonMembers::Outcome::kObject);
  EXPECT_EQ(pelk::read_json_members(nested(limit)).outcome, pelk::JsonMembers::Outcome::kInvalid);
}

TEST(JsonMembersReader, keeps_a_top_level_string_only_when_asked) {
  EXPECT_EQ(pelk::read_json_members(R"("a\u00e9")", true).top_string, "a\u00e9");
  EXPECT_EQ(pelk::read_json_members(R"("a")").top_string, std::nullopt);
  EXPECT_EQ(pelk::read_json_members(R"("a" x)", true).top_string, std::nullopt);
}

// The problem texts a person sees, with the byte where reading stopped.
TEST(parse_hook_event, names_the_problem_of_a_payload_that_names_no_session) {
  struct Case {
    std::string payload;
    std::string problem;
  };
  const Case kCases[] = {
      {"", "the event payload on standard input is empty"},
      {R"({"session_id":)", "the event payload on standard input is not valid JSON (at byte 15)"},
      {"{\"a\":1} x", "the event payload on standard input is not valid JSON (at byte 9)"},
      {"\xEF\xBB\xBF{,", "the event payload on standard input is not valid JSON (at byte 5)"},
      {R"({"n":1e400})", "the event payload on standard input is not valid JSON"},
      {"[]", "the event payload on standard input is not a JSON object"},
      {"{}", "the event payload has no session_id"},
      {R"({"session_id":null})", "the event payload's session_id is not a string"},
      {R"({"session_id":""})", "the event payload's session_id is empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.payload);
    const pelk::HookEvent event = pelk::parse_hook_event(c.payload);
    EXPECT_EQ(event.problem, c.problem);
    EXPECT_EQ(event.session_id, "");
    EXPECT_EQ(event.event_name, "PostToolUse");
  }
  const pelk::HookEvent good =
      pelk::parse_hook_event(R"({"hook_event_name":"Stop","session_id":"s"})");
  EXPECT_EQ(good.session_id, "s");
  EXPECT_EQ(good.problem, "");
  EXPECT_TRUE(good.event_named);
  EXPECT_EQ(good.event_name, "Stop");
}

// read_hook_event reads through its one buffer until the reader says end.
TEST(read_hook_event, reads_a_payload_larger_than_its_buffer_in_short_reads) {
  const std::string payload = R"({"tool_response":")" + std::string(3 * pelk::kPayloadPiece, 'x') +
                              R"(","session_id":"last"})";
  std::size_t at = 0;
  std::vector<std::size_t> rooms;
  const pelk::HookEvent event = pelk::read_hook_event([&](char* into, std::size_t room) {
    rooms.push_back(room);
    const std::size_t count = std::min<std::size_t>({room, payload.size() - at, 1000});
    payload.copy(into, count, at);
    at += count;
    return count;
  });
  EXPECT_EQ(event.session_id, "last");
  EXPECT_EQ(at, payload.size());
  for (const std::size_t room : rooms) EXPECT_EQ(room, pelk::kPayloadPiece);
}

}  // namespace
