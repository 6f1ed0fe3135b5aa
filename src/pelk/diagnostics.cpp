#include "pelk/diagnostics.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace pelk {
namespace {

void put(std::string_view text) noexcept { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

void report(std::string_view command, std::string_view text) noexcept {
  // Piece by piece, so that reporting needs no allocation: it also runs for
  // std::bad_alloc.
  put("pelk ");
  put(command);
  put(": ");
  put(text);
  put("\n");
  std::fflush(stderr);
}

std::string quote_value(std::string_view text) {
  // A value can come from outside (a session id of megabytes, say); a line
  // that names it must stay readable.
  constexpr std::size_t kShown = 256;
  const std::string quoted = nlohmann::json(std::string(text.substr(0, kShown)))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() <= kShown) return quoted;
  return quoted + " (the first " + std::to_string(kShown) + " of " + std::to_string(text.size()) +
         " bytes)";
}

}  // namespace pelk
