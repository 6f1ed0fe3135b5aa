#include "pelk/home.h"

#include <stdexcept>

#include "platform/environment.h"

namespace pelk {

std::filesystem::path data_home() {
  if (auto home = platform::environment_path("QOR_HOME")) return *home;
  if (auto home = platform::environment_path("HOME")) return *home / ".qor";
  if (auto home = platform::environment_path("USERPROFILE")) return *home / ".qor";
  throw std::runtime_error("cannot find the data home: none of QOR_HOME, HOME, USERPROFILE is set");
}

std::filesystem::path pelkery_dir(const std::filesystem::path& data_home) {
  return data_home / "pelkery";
}

bool is_plain_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_agent_name(std::string_view name) noexcept {
  return is_plain_name(name) && name.front() != '.';
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace pelk
