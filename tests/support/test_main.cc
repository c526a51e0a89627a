// The main of every test program: all log lines are wanted in tests, so the
// "Default" threshold is raised to trace before the first test runs.
#include <gtest/gtest.h>

#include "modules/common_log/common_log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  CMLOG_SetLogLevel(4, u"Default");
  return RUN_ALL_TESTS();
}
