// The unit tests' own main: process-wide settings that the tests rely on.

#include <gtest/gtest.h>

#include "platform/environment.h"

int main(int argc, char** argv) {
  platform::prepare_parent_process();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
