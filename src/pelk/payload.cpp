#include "pelk/payload.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/environment.h"

namespace pelk {
namespace {

constexpr const char* kDefaultEvent = "PostToolUse";

/// One member of the payload's top-level object as the reader met it; of a
/// repeated key the last counts, as in a parsed document.
struct Member {
  bool present = false;
  bool is_string = false;
  std::string text;      ///< the value, when it is a string
  nlohmann::json other;  ///< the value, when it is a scalar of another kind
  bool nested = false;   ///< the value is an object or an array
};

/// Takes the two members a hook needs from the payload's top-level object
/// as the parser goes, without building the document: a host's payload
/// holds the whole input and output of a tool call, which can run to
/// megabytes, and a document costs an allocation for every value in it.
class EventReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Member session;
  Member event_name;
  bool top_is_object = false;
  std::optional<std::size_t> error_at;  ///< the byte of a syntax error
  bool out_of_range = false;            ///< a number JSON allows but a double cannot hold

  bool key(string_t& name) override {
    target_ = nullptr;
    if (depth_ == 1 && top_is_object) {
      if (name == "session_id") target_ = &session;
      if (name == "hook_event_name") target_ = &event_name;
    }
    return true;
  }
  bool string(string_t& value) override {
    if (Member* member = take_target()) {
      member->is_string = true;
      member->text = std::move(value);
    }
    return true;
  }
  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return enter(true); }
  bool start_array(std::size_t) override { return enter(false); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
      error_at = syntax->byte;
    } else {
      out_of_range = true;
    }
    return false;
  }

 private:
  /// The member whose value comes next, now found, or null.
  Member* take_target() {
    Member* member = target_;
    target_ = nullptr;
    if (member) {
      *member = Member{};
      member->present = true;
    }
    return member;
  }
  bool scalar(nlohmann::json value) {
    if (depth_ == 0) return true;  // a top level that is no object
    if (Member* member = take_target()) member->other = std::move(value);
    return true;
  }
  bool enter(bool is_object) {
    if (depth_++ == 0) {
      top_is_object = is_object;
    } else if (Member* member = take_target()) {
      member->nested = true;
    }
    return true;
  }
  bool leave() {
    --depth_;
    target_ = nullptr;
    return true;
  }

  std::size_t depth_ = 0;
  Member* target_ = nullptr;
};

/// The session id member, or the reason there is none.
std::string session_of(Member& member, std::string& problem) {
  if (!member.present) {
    problem = "the event payload has no session_id";
  } else if (!member.is_string) {
    problem = "the event payload's session_id is not a string";
  } else if (member.text.empty()) {
    problem = "the event payload's session_id is empty";
  } else {
    return std::move(member.text);
  }
  return {};
}

/// The JSON text of a hook_event_name that is no string: it names no event,
/// but the message that says so shows it.
std::string text_of(const Member& member, std::string_view payload) {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  if (!member.nested) return member.other.dump(-1, ' ', false, kReplace);
  // Rare enough to read the payload again, as a document this time.
  const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
  return json.at("hook_event_name").dump(-1, ' ', false, kReplace);
}

}  // namespace

HookEvent parse_hook_event(std::string_view payload) {
  HookEvent event{
      .session_id = {}, .event_name = kDefaultEvent, .event_named = false, .problem = {}};
  if (payload.empty()) {
    event.problem = "the event payload on standard input is empty";
    return event;
  }
  EventReader reader;
  nlohmann::json::sax_parse(payload, &reader);
  if (reader.error_at) {
    event.problem = "the event payload on standard input is not valid JSON (at byte " +
                    std::to_string(*reader.error_at) + ")";
    return event;
  }
  if (reader.out_of_range) {
    event.problem = "the event payload on standard input is not valid JSON";
    return event;
  }
  if (!reader.top_is_object) {
    event.problem = "the event payload on standard input is not a JSON object";
    return event;
  }
  event.session_id = session_of(reader.session, event.problem);
  if (reader.event_name.present) {
    event.event_named = true;
    event.event_name = reader.event_name.is_string ? std::move(reader.event_name.text)
                                                   : text_of(reader.event_name, payload);
  }
  return event;
}

std::string session_id_of(const HookEvent& event) {
  if (!event.session_id.empty()) return event.session_id;
  // The host always sends the id; the variable serves runs by hand and hosts
  // whose payload lacks it.
  if (auto id = platform::environment_text("PELK_SESSION_ID"); id && !id->empty()) return *id;
  throw std::runtime_error("no host session id: " + event.problem +
                           ", and PELK_SESSION_ID is not set");
}

}  // namespace pelk
