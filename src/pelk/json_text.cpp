#include "pelk/json_text.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
// The library's code, compiled here and nowhere else in pelk.
#include <boost/json/src.hpp>

#include "platform/text.h"

namespace pelk {

void append_json_string(std::string& out, std::string_view bytes) {
  // Boost.JSON writes bytes as they are, so invalid UTF-8 is decoded first:
  // a reply the host cannot parse would lose every message in it. Valid
  // text, the usual case, pays for no copy.
  if (platform::find_invalid_utf8(bytes)) {
    const std::string valid = platform::decode_utf8_lossy(bytes);
    out += boost::json::serialize(boost::json::string_view(valid.data(), valid.size()));
  } else {
    out += boost::json::serialize(boost::json::string_view(bytes.data(), bytes.size()));
  }
}

std::string json_string(std::string_view bytes) {
  std::string out;
  append_json_string(out, bytes);
  return out;
}

}  // namespace pelk
