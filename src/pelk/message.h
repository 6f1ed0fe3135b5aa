// One message on its way to an agent, from either of its two stores.
#pragma once

#include <string>

namespace pelk {

/// Both texts are bytes as stored: not necessarily valid UTF-8, and the body
/// may hold NUL bytes.
struct Message {
  std::string sender;
  std::string body;
};

}  // namespace pelk
