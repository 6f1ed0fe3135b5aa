// The stopping stop_point() of the test build; the shipped pelk has an
// inline no-op instead (see stop_point.h).
#include "pelk/stop_point.h"

#include "pelk/os.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace pelk {

void stop_point(std::string_view point) noexcept {
  try {
    if (os::environment_text("PELK_STOP_AT") != point) return;
  } catch (...) {
    return;
  }
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 137);
#else
  // A real SIGKILL, so that the parent sees exactly what a kill looks like.
  ::kill(::getpid(), SIGKILL);
#endif
}

}  // namespace pelk
