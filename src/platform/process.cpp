/*
 * Runs one child process from start to exit status, feeding it input and gathering its output
 * before the wait.
 */
#include "platform/process.h"

namespace platform {

RunResult run(const SpawnOptions& options, std::string_view input) {
  Child child = Child::spawn(options);
  CapturedOutput output = child.communicate(input);
  const std::int32_t status = child.wait();
  return {status, std::move(output)};
}

}  // namespace platform
