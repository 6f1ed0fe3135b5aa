/*
 * Prepares the process, then runs the linked GoogleTest cases.
 */
#include <gtest/gtest.h>

#include "platform/environment.h"

int main(int argc, char** argv) {
  platform::prepare_parent_process();
  // Takes GoogleTest's own flags, such as --gtest_filter, out of argv.
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
