// pelk's streaming reader of its payload: every document that JSON's grammar
// allows, read in one piece or in many, with the members that nlohmann-json
// finds wherever it accepts the document too, and no more kept than a
// member's limit.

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

using pelk::JsonMembers;
using pelk::MemberKind;
using Outcome = JsonMembers::Outcome;
using namespace std::string_literals;

pelk::JsonMembers in_pieces(std::string_view payload, std::size_t piece,
                            bool keep_top_string = false) {
  pelk::JsonMembersReader reader(keep_top_string);
  for (std::size_t at = 0; at < payload.size(); at += piece) reader.feed(payload.substr(at, piece));
  return reader.finish();
}

/// The reader's result in one piece, checked to be the same in any pieces.
JsonMembers read_everyhow(std::string_view payload) {
  const JsonMembers whole = pelk::read_json_members(payload);
  for (const std::size_t piece : {1, 2, 3, 5, 64}) {
    SCOPED_TRACE("in pieces of " + std::to_string(piece));
    const JsonMembers got = in_pieces(payload, piece);
    EXPECT_EQ(got.outcome, whole.outcome);
    EXPECT_EQ(got.error_byte, whole.error_byte);
    EXPECT_EQ(got.session, whole.session);
    EXPECT_EQ(got.session_id, whole.session_id);
    EXPECT_EQ(got.event, whole.event);
    EXPECT_EQ(got.event_name, whole.event_name);
  }
  return whole;
}

std::string trace(std::string_view input) {
  return nlohmann::json(std::string(input.substr(0, 200)))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string nested(std::size_t depth) {
  return R"({"tool_input":)" + std::string(depth, '[') + std::string(depth, ']') +
         R"(,"session_id":"deep","hook_event_name":"PreToolUse"})";
}

// Documents where a reader of JSON is easily wrong. For each, nlohmann-json's
// verdict is the grammar's, and where it takes the document, the members it
// finds are the reader's.
const std::string kAgreed[] = {
    R"({"session_id":"abc","hook_event_name":"Stop"})",
    R"({"tool_response":{"session_id":"inner","hook_event_name":"Stop"},"session_id":"outer"})",
    R"([{"session_id":"in an array"}])",
    R"({"session\u005fid":"escaped key","hook_event_n\u0061me":"Stop"})",
    R"({"session_idx":"a","session":"b","hook_event_name_":"c","x":{"session_id":1}})",
    R"({"hook_event_name_and_more_than_sixteen":"c","session_id":"s"})",
    // The last of duplicate keys counts, whatever the first was.
    R"({"session_id":"first","session_id":"last"})",
    R"({"session_id":"first","session_id":7})",
    R"({"session_id":7,"session_id":"last"})",
    R"({"hook_event_name":5,"hook_event_name":"Stop"})",
    R"({"hook_event_name":"Stop","hook_event_name":[1]})",
    R"({"session_id":"","hook_event_name":""})",
    R"({"session_id":"a\"b\\c\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000z"})",
    "{\"session_id\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"}",
    R"({"hook_event_name":null,"session_id":"s"})",
    R"({"hook_event_name":{"a":[true,false,null,-0.5e+3]}})",
    R"({"n":[0,-0,1.5,-2E-3,10e2,123456789012345678901234567890],"session_id":"s"})",
    " \t\r\n{ \"session_id\" : \"spaced\" , \"hook_event_name\" :\"Stop\" } \n",
    // A byte order mark is skipped, and only a whole one at the start.
    "\xEF\xBB\xBF{\"session_id\":\"bom\"}",
    "\xEF\xBB{\"session_id\":\"bom\"}",
    "\xEF\xBB\xBF\xEF\xBB\xBF{}",
    "\xEF\xBB\xBF",
    " \xEF\xBB\xBF{}",
    // After the value only white space.
    "{\"session_id\":\"s\"} x",
    "{\"session_id\":\"s\"\0}"s,
    "{\"session_id\":\"s\0\"}"s,
    "{}{}",
    "{},",
    // Strings must be valid UTF-8.
    "{\"session_id\":\"\xFF\"}",
    "{\"\xC3\":1,\"session_id\":\"s\"}",
    "{\"session_id\":\"\xED\xA0\x80\"}",
    "{\"session_id\":\"\xC0\xAF\"}",
    "{\"session_id\":\"\xE0\x9F\xBF\"}",
    "{\"session_id\":\"\xF0\x8F\xBF\xBF\"}",
    "{\"session_id\":\"\xF4\x90\x80\x80\"}",
    "{\"session_id\":\"\xE2\x82\"}",
    R"({"session_id":"\x"})",
    R"({"session_id":"\u12"})",
    R"({"session_id":"\u12G4"})",
    "{\"session_id\":\"tab\there\"}",
    // No extensions, and no leniency.
    R"({/* c */"session_id":"s"})",
    R"({"session_id":"s",})",
    R"([1,])",
    R"([,1])",
    R"([1})",
    R"({"a" 1})",
    R"({"a":1:2})",
    R"({1:2})",
    R"({"session_id":'s'})",
    R"({session_id:"s"})",
    R"({"n":01})",
    R"({"n":1.})",
    R"({"n":.5})",
    R"({"n":-})",
    R"({"n":-a})",
    R"({"n":1e})",
    R"({"n":1e+})",
    R"({"n":1.e5})",
    R"({"n":+1})",
    R"({"n":NaN})",
    R"({"n":tru})",
    R"({"n":nul})",
    R"({"n":True})",
    // Not objects, or not whole.
    R"("session_id")",
    "7",
    "-0.5e-7",
    "null",
    R"([1,2])",
    R"([1,2)",
    R"({"session_id":)",
    R"({"session_id")",
    R"({"session_id":"s)",
    "{",
    "",
    " \n",
    nested(900),
};

/// What nlohmann-json makes of `input`, where it takes it.
std::optional<nlohmann::json> as_document(std::string_view input) {
  try {
    return nlohmann::json::parse(input);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

TEST(JsonMembersReader, finds_what_a_whole_document_parse_finds_in_any_pieces) {
  for (const std::string& input : kAgreed) {
    SCOPED_TRACE(trace(input));
    const JsonMembers got = read_everyhow(input);
    const std::optional<nlohmann::json> want = as_document(input);
    if (!want) {
      EXPECT_EQ(got.outcome, Outcome::kInvalid);
      continue;
    }
    ASSERT_EQ(got.outcome, want->is_object() ? Outcome::kObject : Outcome::kOther);
    if (!want->is_object()) continue;
    const auto session = want->find("session_id");
    if (session == want->end()) {
      EXPECT_EQ(got.session, MemberKind::kAbsent);
    } else if (session->is_string()) {
      EXPECT_EQ(got.session, MemberKind::kString);
      EXPECT_EQ(got.session_id, session->get<std::string>());
    } else {
      EXPECT_EQ(got.session, MemberKind::kOther);
      EXPECT_EQ(got.session_id, std::nullopt);
    }
    const auto event = want->find("hook_event_name");
    if (event == want->end()) {
      EXPECT_EQ(got.event, MemberKind::kAbsent);
    } else if (event->is_string()) {
      EXPECT_EQ(got.event, MemberKind::kString);
      EXPECT_EQ(got.event_name, event->get<std::string>());
    } else {
      EXPECT_EQ(got.event, MemberKind::kOther);
    }
  }
}

// JSON by its grammar, which nlohmann-json refuses: a JavaScript host writes
// a lone surrogate wherever it cut a string inside a character, nests as deep
// as a tool's output does, and numbers need not fit a double.
TEST(JsonMembersReader, takes_every_document_that_the_grammar_allows) {
  struct Case {
    std::string input;
    std::optional<std::string> session_id;
  };
  const Case kCases[] = {
      {R"({"session_id":"\ud83d","hook_event_name":"PreToolUse"})", "\xED\xA0\xBD"},
      {R"({"session_id":"a\udc00"})", "a\xED\xB0\x80"},
      {R"({"session_id":"\ud800\u0041"})", "\xED\xA0\x80"
                                           "A"},
      {R"({"session_id":"\ud800\ud800\udc00"})", "\xED\xA0\x80\xF0\x90\x80\x80"},
      {R"({"session_id":"\udbff\n"})", "\xED\xAF\xBF\n"},
      {R"({"session_id":"\ud83d\\"})", "\xED\xA0\xBD\\"},
      {R"({"session_id":"s","n":1e400})", "s"},
      {R"({"session_id":"s","n":[-1e-400,1.7976931348623159e308]})", "s"},
      {R"({"session_id":"s","n":1e99999999999999999999})", "s"},
      {R"({"session_id":"s","n":-0.1E-000000000000000000000000000001})", "s"},
      {"{\"session_id\":\"s\",\"n\":1" + std::string(5000, '0') + "." + std::string(5000, '9') +
           "}",
       "s"},
      {R"({"hook_event_name":1e2147483648,"session_id":"s"})", "s"},
      {nested(100'000), "deep"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(trace(c.input));
    const JsonMembers got = read_everyhow(c.input);
    EXPECT_EQ(got.outcome, Outcome::kObject);
    EXPECT_EQ(got.session_id, c.session_id);
  }
  // A lone surrogate keeps its own bytes: it reads as no other string.
  EXPECT_NE(pelk::read_json_members(R"({"session_id":"\ud83d"})").session_id,
            pelk::read_json_members(R"({"session_id":"\ud83e"})").session_id);
  EXPECT_NE(pelk::read_json_members(R"({"session_id":"\ud83d"})").session_id,
            pelk::read_json_members(R"({"session_id":"\ufffd"})").session_id);
}

// Not even the grammar's, though nlohmann-json takes them.
TEST(JsonMembersReader, refuses_what_follows_the_value) {
  for (const std::string& input : {"{\"session_id\":\"s\"}\0garbage"s, "7\0"s, "{}\n\0"s}) {
    SCOPED_TRACE(trace(input));
    EXPECT_EQ(read_everyhow(input).outcome, Outcome::kInvalid);
  }
}

TEST(JsonMembersReader, keeps_strings_up_to_its_limit) {
  constexpr std::size_t kMax = pelk::JsonMembersReader::kMaxKept;
  const auto payload = [](std::string_view session) {
    return R"({"session_id":")" + std::string(session) + R"(","hook_event_name":")" +
           std::string(session) + R"("})";
  };
  // At the limit, in bytes of the decoded text, whatever the escapes.
  const std::string at_limit = std::string(kMax - 3, 'x') + "\\u20ac";
  const JsonMembers full = read_everyhow(payload(at_limit));
  EXPECT_EQ(full.session, MemberKind::kString);
  EXPECT_EQ(full.session_id, std::string(kMax - 3, 'x') + "\u20ac");
  EXPECT_EQ(full.event, MemberKind::kString);

  for (const std::string& over : {std::string(kMax + 1, 'x'), std::string(kMax - 2, 'x') + "\\u20ac",
                                  std::string(3 * kMax, 'x')}) {
    SCOPED_TRACE(over.size());
    const JsonMembers got = read_everyhow(payload(over));
    EXPECT_EQ(got.outcome, Outcome::kObject);
    EXPECT_EQ(got.session, MemberKind::kTooLong);
    EXPECT_EQ(got.session_id, std::nullopt);
    EXPECT_EQ(got.event, MemberKind::kTooLong);
    EXPECT_EQ(got.event_name, "");
  }
  // A later member replaces one that was too long.
  EXPECT_EQ(pelk::read_json_members(R"({"session_id":")" + std::string(kMax + 1, 'x') +
                                    R"(","session_id":"s"})")
                .session_id,
            "s");
  // A top-level string is kept to the same limit.
  EXPECT_EQ(in_pieces("\"" + std::string(kMax, 'y') + "\"", 7, true).top_string,
            std::string(kMax, 'y'));
  EXPECT_EQ(in_pieces("\"" + std::string(kMax + 1, 'y') + "\"", 7, true).top_string, std::nullopt);
}

// A name that is no string is shown as the payload has it, on one line and
// cut short.
TEST(JsonMembersReader, gives_the_text_of_an_event_name_that_is_no_string) {
  struct Case {
    std::string input;
    std::string shown;
  };
  const std::string long_array = "[" + std::string(100, '1') + "]";
  // A three-byte character across the cut after 64 bytes.
  const std::string wide = "[\"" + std::string(61, 'a') + "\xE2\x82\xAC\"]";
  const Case kCases[] = {
      {R"({"hook_event_name":5})", "5"},
      {R"({"hook_event_name":-1.5e+3,"session_id":"s"})", "-1.5e+3"},
      {R"({"hook_event_name":1e99999999999})", "1e99999999999"},
      {R"({"hook_event_name":null})", "null"},
      {R"({"hook_event_name":false })", "false"},
      {R"({"hook_event_name":[]})", "[]"},
      {"{\"hook_event_name\":[ 1,\n\t{\"a\" : \"\\n\"} ]\r\n}", R"([ 1,  {"a" : "\n"} ])"},
      {R"({"hook_event_name":[[0],[1.5]]})", "[[0],[1.5]]"},
      {R"({"hook_event_name":)" + long_array + "}", long_array.substr(0, 64) + "..."},
      {R"({"hook_event_name":)" + long_array.substr(0, 63) + "]}", long_array.substr(0, 63) + "]"},
      {R"({"hook_event_name":)" + long_array.substr(0, 64) + "]}", long_array.substr(0, 64) + "..."},
      {R"({"hook_event_name":)" + wide + "}", wide.substr(0, 63) + "..."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(trace(c.input));
    const JsonMembers got = read_everyhow(c.input);
    EXPECT_EQ(got.outcome, Outcome::kObject);
    EXPECT_EQ(got.event, MemberKind::kOther);
    EXPECT_EQ(got.event_name, c.shown);
  }
}

TEST(JsonMembersReader, keeps_a_top_level_string_only_when_asked) {
  EXPECT_EQ(pelk::read_json_members(R"("a\u00e9")", true).top_string, "a\u00e9");
  EXPECT_EQ(in_pieces(R"("a\u00e9\ud83d\ude00")", 1, true).top_string, "a\u00e9\U0001F600");
  EXPECT_EQ(pelk::read_json_members(R"("a")").top_string, std::nullopt);
  EXPECT_EQ(pelk::read_json_members(R"("a" x)", true).top_string, std::nullopt);
  EXPECT_EQ(pelk::read_json_members(R"(["a"])", true).top_string, std::nullopt);
}

// The problem texts a person sees, with the byte where reading stopped.
TEST(parse_hook_event, names_the_problem_of_a_payload_that_names_no_session) {
  struct Case {
    std::string payload;
    std::string problem;
    bool named = false;  ///< whether the payload names a session all the same
  };
  const std::string too_long = "longer than " +
                               std::to_string(pelk::JsonMembersReader::kMaxKept) +
                               " bytes, which no name is";
  const Case kCases[] = {
      {"", "the event payload on standard input is empty"},
      {R"({"session_id":)", "the event payload on standard input is not valid JSON (at byte 15)"},
      {"{\"a\":1} x", "the event payload on standard input is not valid JSON (at byte 9)"},
      {"\xEF\xBB\xBF{,", "the event payload on standard input is not valid JSON (at byte 5)"},
      {"[]", "the event payload on standard input is not a JSON object"},
      {"\"session\"", "the event payload on standard input is not a JSON object"},
      {"{}", "the event payload has no session_id"},
      {R"({"session_id":null})", "the event payload's session_id is not a string"},
      {R"({"session_id":""})", "the event payload's session_id is empty"},
      {R"({"session_id":")" + std::string(100'000, 's') + "\"}",
       "the event payload's session_id is " + too_long, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    const pelk::HookEvent event = pelk::parse_hook_event(c.payload);
    EXPECT_EQ(event.problem, c.problem);
    EXPECT_EQ(event.session_id, "");
    EXPECT_EQ(event.session_named, c.named);
    EXPECT_EQ(event.event_name, "PostToolUse");
    EXPECT_FALSE(event.event_named);
  }
}

TEST(parse_hook_event, takes_the_session_and_the_event_as_the_payload_names_them) {
  struct Case {
    std::string payload;
    std::string session_id;
    bool event_named;
    std::string event_name;
    std::string event_problem;
  };
  const std::string too_long = "the event payload's hook_event_name is longer than " +
                               std::to_string(pelk::JsonMembersReader::kMaxKept) +
                               " bytes, which no name is";
  const Case kCases[] = {
      {R"({"hook_event_name":"Stop","session_id":"s"})", "s", true, "Stop", ""},
      {R"({"session_id":"s"})", "s", false, "PostToolUse", ""},
      {R"({"session_id":"\ud83d","hook_event_name":"PreToolUse"})", "\xED\xA0\xBD", true,
       "PreToolUse", ""},
      {R"({"session_id":"s","hook_event_name":"Pre\ud83dToolUse"})", "s", true,
       "Pre\xED\xA0\xBDToolUse", ""},
      {R"({"session_id":"s","hook_event_name":["PreToolUse"]})", "s", true, "",
       R"(the event payload's hook_event_name is not a string but ["PreToolUse"])"},
      {R"({"session_id":"s","hook_event_name":")" + std::string(5000, 'e') + "\"}", "s", true, "",
       too_long},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.payload.substr(0, 80));
    const pelk::HookEvent event = pelk::parse_hook_event(c.payload);
    EXPECT_EQ(event.session_id, c.session_id);
    EXPECT_TRUE(event.session_named);
    EXPECT_EQ(event.problem, "");
    EXPECT_EQ(event.event_named, c.event_named);
    EXPECT_EQ(event.event_name, c.event_name);
    EXPECT_EQ(event.event_problem, c.event_problem);
  }
}

// A session that the payload names is never traded for PELK_SESSION_ID,
// which this process cannot set for itself; a session it names that no
// agent can have is an error of its own.
TEST(session_id_of, never_takes_another_session_for_one_the_payload_names) {
  const pelk::HookEvent named = pelk::parse_hook_event(R"({"session_id":"s"})");
  EXPECT_EQ(pelk::session_id_of(named), "s");
  const pelk::HookEvent too_long = pelk::parse_hook_event(
      R"({"session_id":")" + std::string(pelk::JsonMembersReader::kMaxKept + 1, 's') + "\"}");
  try {
    pelk::session_id_of(too_long);
    ADD_FAILURE() << "a session that no agent can have was answered for";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), too_long.problem);
  }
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
