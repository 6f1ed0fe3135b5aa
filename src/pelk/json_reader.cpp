#include "pelk/json_reader.h"

#include <utility>

// A reader of its own rather than a library's parser: the one at hand
// (Boost.JSON 1.81's basic_parser) recurses once for each level of nesting,
// refuses a lone surrogate escape and fails on an exponent beyond 2^31, all
// of which a host's payload may hold. None of the values but two strings is
// needed, so the grammar is all there is to follow.

namespace pelk {
namespace {

constexpr std::string_view kSessionKey = "session_id";
constexpr std::string_view kEventKey = "hook_event_name";

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// A byte that a string may hold as it is, with nothing to check or decode.
bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void JsonMembersReader::feed(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  for (std::size_t at = 0; at < size && state_ != State::kFailed;) {
    // Most of a large payload is the text of strings that nobody keeps.
    if (state_ == State::kString && (into_ == nullptr || too_long_) && !capturing_ &&
        high_ == 0) {
      const std::size_t from = at;
      while (at < size && is_plain(data[at])) ++at;
      offset_ += at - from;
      if (at == size) break;
    }
    ++offset_;
    if (!step(data[at++])) {
      state_ = State::kFailed;
      error_byte_ = offset_;
    }
  }
}

bool JsonMembersReader::step(unsigned char c) {
  const bool in_number = state_ >= State::kMinus && state_ <= State::kExpDigits;
  if (capturing_ && !in_number) capture(c);
  for (;;) {
    switch (state_) {
      case State::kStart:
        state_ = c == 0xEF ? State::kBom1 : State::kValue;
        if (c == 0xEF) return true;
        continue;
      case State::kBom1:
        state_ = State::kBom2;
        return c == 0xBB;
      case State::kBom2:
        state_ = State::kValue;
        return c == 0xBF;
      case State::kValue:
        return is_space(c) || begin_value(c);
      case State::kValueOrClose:
        if (is_space(c)) return true;
        return c == ']' ? close() : begin_value(c);
      case State::kKeyOrClose:
        if (c == '}') return close();
        [[fallthrough]];
      case State::kKey:
        if (is_space(c)) return true;
        if (c != '"') return false;
        begin_string(true);
        return true;
      case State::kColon:
        if (is_space(c)) return true;
        state_ = State::kValue;
        return c == ':';
      case State::kNext:
        if (is_space(c)) return true;
        if (c == ',') {
          state_ = open_.back() ? State::kKey : State::kValue;
          return true;
        }
        return c == (open_.back() ? '}' : ']') && close();
      case State::kEnd:
        return is_space(c);
      case State::kString:
        return string_byte(c);
      case State::kEscape:
        return escape_byte(c);
      case State::kHex:
        return hex_byte(c);
      case State::kUtf8:
        if (c < utf8_low_ || c > utf8_high_) return false;
        keep(c);
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        if (--utf8_left_ == 0) state_ = State::kString;
        return true;
      case State::kLiteral:
        if (c != static_cast<unsigned char>(*literal_)) return false;
        if (*++literal_ == '\0') end_value();
        return true;
      case State::kMinus:
      case State::kDot:
      case State::kExpSign:
        // A digit must follow.
        if (!is_digit(c)) return false;
        state_ = state_ == State::kMinus   ? (c == '0' ? State::kZero : State::kInt)
                 : state_ == State::kDot   ? State::kFrac
                                           : State::kExpDigits;
        break;
      case State::kExpMark:
        if (c == '+' || c == '-') {
          state_ = State::kExpSign;
        } else if (is_digit(c)) {
          state_ = State::kExpDigits;
        } else {
          return false;
        }
        break;
      case State::kZero:
      case State::kInt:
      case State::kFrac:
      case State::kExpDigits:
        if (is_digit(c) && state_ != State::kZero) break;
        if (c == '.' && state_ <= State::kInt) {
          state_ = State::kDot;
          break;
        }
        if ((c == 'e' || c == 'E') && state_ <= State::kFrac) {
          state_ = State::kExpMark;
          break;
        }
        // The number ended at the byte before; this one is read again as
        // what follows it, and belongs to a captured text that goes on.
        end_value();
        if (capturing_) capture(c);
        continue;
      case State::kFailed:
        return false;
    }
    // A byte of a number.
    if (capturing_) capture(c);
    return true;
  }
}

bool JsonMembersReader::begin_value(unsigned char c) {
  if (open_.empty()) {
    top_object_ = c == '{';
  } else if (open_.size() == 1 && member_ != Member::kNone) {
    // A value of a member asked for; the last one of a repeated key counts.
    const MemberKind kind = c == '"' ? MemberKind::kString : MemberKind::kOther;
    if (member_ == Member::kSession) {
      members_.session = kind;
      members_.session_id.reset();
    } else {
      members_.event = kind;
      members_.event_name.clear();
      if (kind == MemberKind::kOther) {
        capturing_ = true;
        captured_.clear();
        capture(c);
      }
    }
  }
  switch (c) {
    case '{':
    case '[':
      open_.push_back(c == '{');
      state_ = c == '{' ? State::kKeyOrClose : State::kValueOrClose;
      return true;
    case '"':
      begin_string(false);
      return true;
    case 't':
      literal_ = "rue";
      break;
    case 'f':
      literal_ = "alse";
      break;
    case 'n':
      literal_ = "ull";
      break;
    case '-':
      state_ = State::kMinus;
      return true;
    case '0':
      state_ = State::kZero;
      return true;
    default:
      if (!is_digit(c)) return false;
      state_ = State::kInt;
      return true;
  }
  state_ = State::kLiteral;
  return true;
}

bool JsonMembersReader::close() {
  open_.pop_back();
  end_value();
  return true;
}

void JsonMembersReader::end_value() {
  if (open_.empty()) {
    state_ = State::kEnd;
    return;
  }
  state_ = State::kNext;
  if (open_.size() == 1 && capturing_) {
    // A top-level member's value is whole.
    capturing_ = false;
    if (captured_.size() > kShownBytes) {
      // Cut before the character that the limit falls in.
      std::size_t end = kShownBytes;
      while (end > 0 && (static_cast<unsigned char>(captured_[end]) & 0xC0) == 0x80) --end;
      captured_.resize(end);
      captured_ += "...";
    }
    members_.event_name = std::move(captured_);
    captured_.clear();
  }
}

void JsonMembersReader::begin_string(bool key) {
  key_ = key;
  state_ = State::kString;
  too_long_ = false;
  text_.clear();
  const bool wanted = key ? open_.size() == 1
                          : (open_.empty() && keep_top_string_) ||
                                (open_.size() == 1 && member_ != Member::kNone);
  into_ = wanted ? &text_ : nullptr;
  // A key longer than the longest one asked for is none of them.
  limit_ = key ? kEventKey.size() + 1 : kMaxKept;
}

bool JsonMembersReader::string_byte(unsigned char c) {
  if (c == '\\') {
    state_ = State::kEscape;
    return true;
  }
  flush_surrogate();
  if (c == '"') {
    end_string();
    return true;
  }
  if (c < 0x20) return false;  // a control character must be escaped
  if (c >= 0x80) {
    // The lead byte of a character in UTF-8: how many bytes follow, and the
    // range of the first, which rules out overlong forms, surrogates and
    // anything past U+10FFFF.
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      utf8_left_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      utf8_left_ = 2;
      if (c == 0xE0) utf8_low_ = 0xA0;
      if (c == 0xED) utf8_high_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8_left_ = 3;
      if (c == 0xF0) utf8_low_ = 0x90;
      if (c == 0xF4) utf8_high_ = 0x8F;
    } else {
      return false;
    }
    state_ = State::kUtf8;
  }
  keep(c);
  return true;
}

bool JsonMembersReader::escape_byte(unsigned char c) {
  state_ = State::kString;
  if (c == 'u') {
    state_ = State::kHex;
    hex_digits_ = 0;
    unit_ = 0;
    return true;
  }
  flush_surrogate();
  switch (c) {
    case '"':
    case '\\':
    case '/':
      keep(c);
      return true;
    case 'b':
      keep('\b');
      return true;
    case 'f':
      keep('\f');
      return true;
    case 'n':
      keep('\n');
      return true;
    case 'r':
      keep('\r');
      return true;
    case 't':
      keep('\t');
      return true;
    default:
      return false;
  }
}

bool JsonMembersReader::hex_byte(unsigned char c) {
  const int digit = hex_value(c);
  if (digit < 0) return false;
  unit_ = unit_ * 16 + static_cast<std::uint32_t>(digit);
  if (++hex_digits_ < 4) return true;
  state_ = State::kString;
  if (high_ != 0 && unit_ >= 0xDC00 && unit_ <= 0xDFFF) {
    keep_code_point(0x10000 + ((high_ - 0xD800) << 10) + (unit_ - 0xDC00));
    high_ = 0;
    return true;
  }
  flush_surrogate();
  if (unit_ >= 0xD800 && unit_ <= 0xDBFF) {
    high_ = unit_;  // its partner may be the next escape
  } else {
    keep_code_point(unit_);
  }
  return true;
}

void JsonMembersReader::end_string() {
  const bool whole = !too_long_;
  if (key_) {
    state_ = State::kColon;
    if (open_.size() == 1) {
      member_ = !whole                ? Member::kNone
                : text_ == kSessionKey ? Member::kSession
                : text_ == kEventKey   ? Member::kEvent
                                       : Member::kNone;
    }
    return;
  }
  if (into_ != nullptr) {
    if (open_.empty()) {
      if (whole) members_.top_string = std::move(text_);
    } else if (member_ == Member::kSession) {
      members_.session = whole ? MemberKind::kString : MemberKind::kTooLong;
      if (whole) members_.session_id = std::move(text_);
    } else {
      members_.event = whole ? MemberKind::kString : MemberKind::kTooLong;
      if (whole) members_.event_name = std::move(text_);
    }
    text_.clear();
  }
  end_value();
}

void JsonMembersReader::keep(unsigned char c) {
  if (into_ == nullptr || too_long_) return;
  if (into_->size() == limit_) {
    too_long_ = true;
    // Nothing of it is kept, so what it held goes now.
    std::string().swap(*into_);
    return;
  }
  into_->push_back(static_cast<char>(c));
}

void JsonMembersReader::keep_code_point(std::uint32_t code_point) {
  // UTF-8's encoding, which gives a lone surrogate three bytes as well.
  if (code_point < 0x80) {
    keep(static_cast<unsigned char>(code_point));
  } else if (code_point < 0x800) {
    keep(static_cast<unsigned char>(0xC0 | (code_point >> 6)));
    keep(static_cast<unsigned char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    keep(static_cast<unsigned char>(0xE0 | (code_point >> 12)));
    keep(static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F)));
    keep(static_cast<unsigned char>(0x80 | (code_point & 0x3F)));
  } else {
    keep(static_cast<unsigned char>(0xF0 | (code_point >> 18)));
    keep(static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F)));
    keep(static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F)));
    keep(static_cast<unsigned char>(0x80 | (code_point & 0x3F)));
  }
}

void JsonMembersReader::flush_surrogate() {
  // A high surrogate whose partner did not come stands alone.
  if (high_ == 0) return;
  keep_code_point(high_);
  high_ = 0;
}

void JsonMembersReader::capture(unsigned char c) {
  // One byte more than is shown tells a text that goes on, and whether the
  // cut falls inside a character.
  if (captured_.size() > kShownBytes) return;
  // White space as spaces: the text goes on one line of a report.
  captured_.push_back(is_space(c) ? ' ' : static_cast<char>(c));
}

JsonMembers JsonMembersReader::finish() {
  if (state_ == State::kZero || state_ == State::kInt || state_ == State::kFrac ||
      state_ == State::kExpDigits) {
    end_value();  // a number that ends the document
  }
  if (state_ != State::kEnd) {
    if (state_ != State::kFailed) error_byte_ = offset_ + 1;
    JsonMembers invalid;  // of which nothing counts
    invalid.error_byte = error_byte_;
    return invalid;
  }
  JsonMembers result = std::move(members_);
  result.outcome = top_object_ ? JsonMembers::Outcome::kObject : JsonMembers::Outcome::kOther;
  return result;
}

JsonMembers read_json_members(std::string_view bytes, bool keep_top_string) {
  JsonMembersReader reader(keep_top_string);
  reader.feed(bytes);
  return reader.finish();
}

}  // namespace pelk
