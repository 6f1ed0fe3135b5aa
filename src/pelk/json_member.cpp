/*
 * Pulls one string member out of the top-level object of a JSON text by streaming parser events,
 * so no document tree is built. A key event arms a match, and the value event right after it
 * either takes the string or disarms. The scan mode decides whether parsing stops at the first
 * string found or runs to the end.
 */
#include "pelk/json_member.h"

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

namespace pelk {
namespace {

class MemberFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  MemberFinder(std::string_view key, MemberScan scan)
      : key_(key), whole_(scan == MemberScan::kWhole) {}

  std::optional<std::string> found;

  bool key(string_t& name) override {
    // In {"a":{"k":"x"},"k":"y"} the inner k arrives at depth 2 and is passed over, so a search
    // for k gives y.
    matched_ = depth_ == 1 && top_is_object_ && name == key_;
    // Read whole, a later member of the same key replaces an earlier one.
    if (matched_ && whole_) found.reset();
    return true;
  }
  bool string(string_t& value) override {
    if (!matched_) return true;
    found = std::move(value);
    matched_ = false;
    return whole_;  // a first-match scan is done
  }
  bool start_object(std::size_t) override { return enter(true); }
  bool start_array(std::size_t) override { return enter(false); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // A first-match scan needs no reset: it stops at its find, so an error can only come while
    // found is still empty.
    if (whole_) found.reset();  // invalid JSON names nothing
    return false;
  }

 private:
  bool enter(bool is_object) {
    if (depth_++ == 0) top_is_object_ = is_object;
    // Disarms before the contents are read, so {"k":["x"]} yields nothing for k.
    matched_ = false;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  bool other() {
    matched_ = false;
    return true;
  }

  std::string_view key_;
  bool whole_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool matched_ = false;  ///< the last key read was key_, in the top-level object
};

}  // namespace

std::optional<std::string> top_level_string(std::string_view json, std::string_view key,
                                            MemberScan scan) {
  MemberFinder finder(key, scan);
  // The result is ignored because a first-match stop also returns false.
  nlohmann::json::sax_parse(json, &finder);
  return finder.found;
}

}  // namespace pelk
