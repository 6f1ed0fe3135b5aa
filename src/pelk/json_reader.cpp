#include "pelk/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

// The parser's code, and the library's error categories it reports through,
// are compiled here and nowhere else in pelk.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include "pelk/json_text.h"

namespace pelk {
namespace {

namespace json = boost::json;

/// A value of the member hook_event_name that is no string, kept so that
/// it can be shown as its JSON text.
struct Node {
  enum class Kind { kScalar, kArray, kObject };
  Kind kind = Kind::kScalar;
  std::string text;               ///< a scalar's JSON text
  std::vector<Node> items;        ///< an array's items, an object's values
  std::vector<std::string> keys;  ///< an object's keys, one for each value
};

/// A double as nlohmann-json writes one: the shortest digits that read back
/// as the same value, in plain notation from 1e-4 up to 1e15 (with ".0" when
/// it would look like an integer), else as 1.5e+300 or 1e-05.
std::string double_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The fewest digits that read back as `value`. printf rather than
  // std::to_chars, whose tables would make the static pelk a tenth larger
  // for a name that no host sends.
  std::array<char, 64> buffer{};
  std::string_view scientific;
  for (int precision = 0; precision < 17; ++precision) {
    const int length = std::snprintf(buffer.data(), buffer.size(), "%.*e", precision, value);
    scientific = std::string_view(buffer.data(), static_cast<std::size_t>(length));
    if (std::strtod(buffer.data(), nullptr) == value) break;
  }
  std::string sign;
  std::string_view rest = scientific;
  if (rest.front() == '-') {
    sign = "-";
    rest.remove_prefix(1);
  }
  const std::size_t e = rest.find('e');
  std::string digits;
  for (const char c : rest.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exponent_text = rest.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // where the decimal point goes
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = std::numeric_limits<double>::digits10;
  if (k <= n && n <= kMaxExp) {
    return sign + digits + std::string(static_cast<std::size_t>(n - k), '0') + ".0";
  }
  if (0 < n && n <= kMaxExp) {
    return sign + digits.substr(0, static_cast<std::size_t>(n)) + "." +
           digits.substr(static_cast<std::size_t>(n));
  }
  if (kMinExp < n && n <= 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  }
  std::string text = sign + digits.substr(0, 1);
  if (k > 1) text += "." + digits.substr(1);
  const int shown = n - 1;
  text += shown < 0 ? "e-" : "e+";
  const std::string magnitude = std::to_string(shown < 0 ? -shown : shown);
  if (magnitude.size() < 2) text += '0';
  return text + magnitude;
}

void append_node(std::string& out, const Node& node) {
  switch (node.kind) {
    case Node::Kind::kScalar:
      out += node.text;
      return;
    case Node::Kind::kArray:
      out += '[';
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i != 0) out += ',';
        append_node(out, node.items[i]);
      }
      out += ']';
      return;
    case Node::Kind::kObject: {
      // nlohmann-json keeps an object's members sorted by key, and of keys
      // that repeat the last value.
      std::vector<std::size_t> sorted(node.items.size());
      for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
      std::stable_sort(sorted.begin(), sorted.end(),
                       [&](std::size_t a, std::size_t b) { return node.keys[a] < node.keys[b]; });
      out += '{';
      bool first = true;
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::string& key = node.keys[sorted[i]];
        if (i + 1 < sorted.size() && node.keys[sorted[i + 1]] == key) continue;
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_node(out, node.items[sorted[i]]);
      }
      out += '}';
      return;
    }
  }
}

/// Which top-level member a value belongs to.
enum class Member { kOther, kSession, kEvent };

constexpr std::string_view kSessionKey = "session_id";
constexpr std::string_view kEventKey = "hook_event_name";

/// What the byte filter found of the number whose exponent it cut short.
enum class HugeExponent { kNone, kZero, kOverflow };

/// The parser's handler: it follows the nesting and keeps the top-level
/// members asked for, and nothing of any other.
struct Handler {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  /// Text of a captured event name beyond this is dropped: it is shown cut
  /// to a few hundred bytes anyway.
  static constexpr std::size_t kCaptureBudget = 64 * 1024;
  /// The text of one number that is kept to read it exactly.
  static constexpr std::size_t kNumberBudget = 64 * 1024;

  explicit Handler(bool keep) : keep_top_string(keep) {}

  bool keep_top_string;
  JsonMembers members;
  std::size_t depth = 0;
  Member member = Member::kOther;
  std::string key;  ///< the top-level key so far, up to one byte past the longest wanted
  bool key_long = false;
  std::string string_value;  ///< a kept string so far
  std::string number;        ///< the text of a number that spans pieces
  bool too_large = false;
  HugeExponent huge = HugeExponent::kNone;
  bool huge_negative = false;

  // The capture of a non-string event name.
  bool capturing = false;
  std::vector<std::pair<Node, std::string>> stack;  ///< open containers, each with its pending key
  std::string capture_key;
  std::size_t budget = kCaptureBudget;
  std::size_t ignored_depth = 0;  ///< containers opened after the budget ran out

  /// Whether the value that starts now is a top-level member's.
  bool at_member() const { return depth == 1 && members.outcome == JsonMembers::Outcome::kObject; }

  bool charge(std::size_t bytes) {
    if (bytes > budget) {
      budget = 0;
      return false;
    }
    budget -= bytes;
    return true;
  }

  void start_value() {
    if (depth == 0) members.outcome = JsonMembers::Outcome::kOther;
    if (at_member() && member == Member::kSession) {
      members.session_present = true;
      members.session_id.reset();
    }
    if (at_member() && member == Member::kEvent) {
      members.event_present = true;
      members.event_name.clear();
      capturing = false;
      stack.clear();
      budget = kCaptureBudget;
      ignored_depth = 0;
    }
  }

  /// Adds a finished value to the capture; the last one ends it.
  void add(Node node) {
    if (stack.empty()) {
      members.event_name.clear();
      append_node(members.event_name, node);
      capturing = false;
      return;
    }
    auto& [top, pending] = stack.back();
    if (top.kind == Node::Kind::kObject) {
      top.keys.push_back(std::move(pending));
      pending.clear();
    }
    top.items.push_back(std::move(node));
  }

  /// A scalar of the capture, or of a member that is kept whole.
  void scalar(std::string text) {
    const bool member_value = at_member();
    start_value();
    if (member_value && member == Member::kEvent) capturing = true;
    if (!capturing || ignored_depth != 0) return;
    if (!charge(text.size() + 8)) return;
    add(Node{.kind = Node::Kind::kScalar, .text = std::move(text), .items = {}, .keys = {}});
  }

  bool begin(Node::Kind kind) {
    const bool member_value = at_member();
    start_value();
    if (depth == 0 && kind == Node::Kind::kObject) members.outcome = JsonMembers::Outcome::kObject;
    ++depth;
    if (member_value && member == Member::kEvent) capturing = true;
    if (capturing) {
      if (ignored_depth != 0 || !charge(32)) {
        ++ignored_depth;
      } else {
        stack.emplace_back(Node{.kind = kind, .text = {}, .items = {}, .keys = {}}, std::string());
      }
    }
    return true;
  }

  bool end() {
    --depth;
    if (capturing) {
      if (ignored_depth != 0) {
        --ignored_depth;
      } else {
        Node node = std::move(stack.back().first);
        stack.pop_back();
        add(std::move(node));
      }
    }
    if (depth == 0) member = Member::kOther;
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return begin(Node::Kind::kArray); }
  bool on_array_end(std::size_t, json::error_code&) { return end(); }
  bool on_object_begin(json::error_code&) { return begin(Node::Kind::kObject); }
  bool on_object_end(std::size_t, json::error_code&) { return end(); }

  /// Whether the string that goes on now is kept, and where.
  std::string* kept_string() {
    if (depth == 0) return keep_top_string ? &string_value : nullptr;
    if (at_member() && (member == Member::kSession || member == Member::kEvent)) {
      return &string_value;
    }
    if (capturing && ignored_depth == 0) return &string_value;
    return nullptr;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (std::string* into = kept_string()) {
      if (!capturing || charge(s.size())) into->append(s.data(), s.size());
    }
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    std::string* into = kept_string();
    if (into == nullptr) {
      start_value();
      return true;
    }
    if (!capturing || charge(s.size())) into->append(s.data(), s.size());
    std::string text = std::move(string_value);
    string_value.clear();
    if (depth == 0) {
      start_value();
      members.top_string = std::move(text);
    } else if (at_member() && member == Member::kSession) {
      start_value();
      members.session_id = std::move(text);
    } else if (at_member() && member == Member::kEvent) {
      start_value();
      members.event_name = std::move(text);
    } else {
      std::string quoted;
      append_json_string(quoted, text);
      scalar(std::move(quoted));
    }
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    take_key_part(s);
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    take_key_part(s);
    if (depth == 1) {
      member = key_long             ? Member::kOther
               : key == kSessionKey ? Member::kSession
               : key == kEventKey   ? Member::kEvent
                                    : Member::kOther;
      key.clear();
      key_long = false;
    } else if (capturing && ignored_depth == 0 && !stack.empty()) {
      stack.back().second = std::move(capture_key);
      capture_key.clear();
    }
    return true;
  }

  void take_key_part(json::string_view s) {
    if (depth == 1) {
      if (key.size() + s.size() > kEventKey.size()) {
        key_long = true;
      } else {
        key.append(s.data(), s.size());
      }
    } else if (capturing && ignored_depth == 0 && charge(s.size())) {
      capture_key.append(s.data(), s.size());
    }
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (number.size() + s.size() <= kNumberBudget) number.append(s.data(), s.size());
    return true;
  }

  /// Whether the number that ends now is to be shown as text.
  bool shown() const { return capturing || (at_member() && member == Member::kEvent); }

  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number.clear();
    if (shown()) {
      scalar(std::to_string(i));
    } else {
      start_value();
    }
    return true;
  }

  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    if (shown()) {
      scalar(std::to_string(u));
    } else {
      start_value();
    }
    return true;
  }

  bool on_double(double d, json::string_view s, json::error_code& ec) {
    const bool whole = number.size() + s.size() <= kNumberBudget;
    if (whole) number.append(s.data(), s.size());
    const HugeExponent cut = std::exchange(huge, HugeExponent::kNone);
    if (cut == HugeExponent::kOverflow) {
      too_large = true;
      ec = json::error::exponent_overflow;
      return false;
    }
    if (cut == HugeExponent::kZero) {
      d = huge_negative ? -0.0 : 0.0;
    } else if (whole && (shown() || !std::isfinite(d) ||
                         std::fabs(d) >= std::numeric_limits<double>::max() / 2)) {
      // The parser's conversion can be off in the last place; strtod's is
      // the one every other reader makes, and tells a double's range exactly.
      d = std::strtod(number.c_str(), nullptr);
    }
    number.clear();
    if (!std::isfinite(d)) {
      too_large = true;
      ec = json::error::exponent_overflow;
      return false;
    }
    if (shown()) {
      scalar(double_text(d));
    } else {
      start_value();
    }
    return true;
  }

  bool on_bool(bool b, json::error_code&) {
    scalar(b ? "true" : "false");
    return true;
  }

  bool on_null(json::error_code&) {
    scalar("null");
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options options() {
  json::parse_options opts;
  opts.max_depth = JsonMembersReader::kMaxDepth;
  return opts;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

struct JsonMembersReader::State {
  explicit State(bool keep) : parser(options(), keep) {}

  json::basic_parser<Handler> parser;
  std::size_t total = 0;     ///< bytes fed so far
  std::size_t consumed = 0;  ///< bytes the parser took
  std::size_t skipped = 0;   ///< a byte order mark's
  std::string head;          ///< the first bytes, until a byte order mark is ruled out
  bool head_done = false;
  bool failed = false;
  bool after = false;       ///< the value is complete; only white space may follow
  bool terminated = false;  ///< a NUL byte ended the document
  std::size_t error_byte = 0;

  // The exponent filter. The parser cannot hold an exponent beyond
  // 2^31 - 1, and fails the whole document, where nlohmann-json takes the
  // number for zero or refuses it for its size. So the filter holds back
  // an exponent's first nine significant digits; one with more has its
  // digits all written as zeros, and the handler is told what it stood for.
  enum class Lex { kOut, kString, kEscape, kMantissa, kExpStart, kExpSign, kExpDigits };
  Lex lex = Lex::kOut;
  bool negative = false;          ///< the number so far has a minus sign
  bool mantissa_nonzero = false;  ///< the number so far has a digit other than 0
  bool exponent_negative = false;
  std::size_t significant = 0;  ///< significant digits of the exponent so far
  std::string held;             ///< digits not yet fed to the parser

  void parse(const char* data, std::size_t size, bool more) {
    if (failed || terminated) return;
    if (after) {
      trailing(data, size);
      return;
    }
    json::error_code ec;
    const std::size_t n = parser.write_some(more, data, size, ec);
    consumed += n;
    if (ec) {
      failed = true;
      error_byte = skipped + consumed + 1;
      return;
    }
    if (parser.done()) {
      after = true;
      trailing(data + n, size - n);
    }
  }

  /// Bytes after the value: white space, up to a NUL that ends it all.
  void trailing(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && !terminated && !failed; ++i) {
      if (data[i] == '\0') {
        terminated = true;
      } else if (!is_space(data[i])) {
        failed = true;
        error_byte = skipped + consumed + i + 1;
      }
    }
    consumed += size;
  }

  void release_held() {
    parse(held.data(), held.size(), true);
    held.clear();
  }

  /// Feeds `data` through the exponent filter; bytes may be rewritten.
  void filter(char* data, std::size_t size) {
    std::size_t start = 0;  // the first byte not yet fed
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      switch (lex) {
        case Lex::kString:
          if (c == '\\') lex = Lex::kEscape;
          if (c == '"') lex = Lex::kOut;
          continue;
        case Lex::kEscape:
          lex = Lex::kString;
          continue;
        case Lex::kMantissa:
          if (is_digit(c)) {
            mantissa_nonzero |= c != '0';
            continue;
          }
          if (c == '.') continue;
          if (c == 'e' || c == 'E') {
            lex = Lex::kExpStart;
            exponent_negative = false;
            continue;
          }
          break;
        case Lex::kExpStart:
          if (c == '+' || c == '-') {
            exponent_negative = c == '-';
            lex = Lex::kExpSign;
            continue;
          }
          [[fallthrough]];
        case Lex::kExpSign:
          if (is_digit(c)) {
            lex = Lex::kExpDigits;
            significant = 0;
            --i;  // the digit counts below
            continue;
          }
          break;
        case Lex::kExpDigits:
          if (is_digit(c)) {
            if (significant == 0 && c == '0') continue;
            ++significant;
            if (significant <= 9) {
              if (significant == 1) {
                parse(data + start, i - start, true);
                start = i;
              }
              held += c;
              start = i + 1;
            } else {
              if (significant == 10) {
                for (char& digit : held) digit = '0';
                release_held();
                handler().huge = exponent_negative || !mantissa_nonzero ? HugeExponent::kZero
                                                                        : HugeExponent::kOverflow;
                handler().huge_negative = negative;
              }
              data[i] = '0';
            }
            continue;
          }
          if (!held.empty()) {
            release_held();
            start = i;
          }
          break;
        case Lex::kOut:
          break;
      }
      // Outside a number or a string.
      lex = Lex::kOut;
      if (c == '"') {
        lex = Lex::kString;
        negative = false;
      } else if (c == '-') {
        negative = true;
      } else if (is_digit(c)) {
        lex = Lex::kMantissa;
        mantissa_nonzero = c != '0';
      } else {
        negative = false;
      }
    }
    parse(data + start, size - start, true);
  }

  // The parser hands out its handler only as const; the handler is its
  // member, and this reader owns the parser.
  Handler& handler() { return const_cast<Handler&>(parser.handler()); }
};

JsonMembersReader::JsonMembersReader(bool keep_top_string)
    : state_(std::make_unique<State>(keep_top_string)) {}

JsonMembersReader::~JsonMembersReader() = default;

void JsonMembersReader::feed(std::string_view bytes) {
  State& s = *state_;
  s.total += bytes.size();
  // Copied in pieces, since the filter may rewrite what it passes on.
  constexpr std::size_t kPiece = 16 * 1024;
  std::array<char, kPiece> piece;
  if (!s.head_done) {
    const std::size_t take = std::min(bytes.size(), 3 - s.head.size());
    s.head.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (s.head.size() < 3) return;
    s.head_done = true;
    std::string head = std::move(s.head);
    if (head == "\xEF\xBB\xBF") {
      s.skipped = 3;
    } else {
      std::copy(head.begin(), head.end(), piece.begin());
      s.filter(piece.data(), head.size());
    }
  }
  while (!bytes.empty() && !s.failed && !s.terminated) {
    const std::size_t n = std::min(bytes.size(), kPiece);
    if (s.after) {
      s.trailing(bytes.data(), n);
    } else {
      std::copy_n(bytes.data(), n, piece.begin());
      s.filter(piece.data(), n);
    }
    bytes.remove_prefix(n);
  }
}

JsonMembers JsonMembersReader::finish() {
  State& s = *state_;
  if (!s.head_done) {
    s.head_done = true;
    std::string head = std::move(s.head);
    if (!head.empty()) s.filter(head.data(), head.size());
  }
  if (!s.held.empty()) s.release_held();
  if (!s.failed && !s.after) {
    s.parse(nullptr, 0, false);
    if (!s.failed && !s.parser.done()) {
      s.failed = true;
      s.error_byte = s.skipped + s.consumed + 1;
    }
  }
  Handler& h = s.handler();
  JsonMembers result = std::move(h.members);
  if (h.too_large) {
    result.outcome = JsonMembers::Outcome::kTooLarge;
  } else if (s.failed) {
    result.outcome = JsonMembers::Outcome::kInvalid;
    result.error_byte = s.error_byte;
  }
  if (result.outcome != JsonMembers::Outcome::kObject) {
    result.session_present = result.event_present = false;
    result.session_id.reset();
    result.event_name.clear();
  }
  if (result.outcome != JsonMembers::Outcome::kOther) result.top_string.reset();
  return result;
}

JsonMembers read_json_members(std::string_view bytes, bool keep_top_string) {
  JsonMembersReader reader(keep_top_string);
  reader.feed(bytes);
  return reader.finish();
}

}  // namespace pelk
