// The stopping stop_point() and the failing fail_point() of the test build;
// the shipped pelk has inline no-ops instead (see stop_point.h).
#include "pelk/stop_point.h"

#include <stdexcept>
#include <string>

#include "platform/environment.h"

namespace pelk {

void stop_point(std::string_view point) noexcept {
  try {
    if (platform::environment_text("PELK_STOP_AT") != point) return;
  } catch (...) {
    return;
  }
  platform::kill_current_process();
}

void fail_point(std::string_view point) {
  if (platform::environment_text("PELK_FAIL_AT") != point) return;
  throw std::runtime_error("failing on request (PELK_FAIL_AT) at " + std::string(point));
}

}  // namespace pelk
