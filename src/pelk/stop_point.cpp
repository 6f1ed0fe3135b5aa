// The stopping stop_point() of the test build; the shipped pelk has an
// inline no-op instead (see stop_point.h).
#include "pelk/stop_point.h"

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

}  // namespace pelk
