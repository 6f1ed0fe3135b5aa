// The unit tests' own main: process-wide settings that the tests rely on.

#include <gtest/gtest.h>

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // A crashing helper must fail its test, not open a dialog and hang the run.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#else
  // Writing to a child that has closed its input must fail that write with
  // EPIPE, which the tests check, instead of killing the whole process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
