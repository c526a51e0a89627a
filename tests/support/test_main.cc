// The main of every test program.
//
// All log lines are wanted in tests, so the "Default" threshold is raised to
// trace before the first test runs. CTest runs every test case as a process
// of its own, several at once; each process therefore logs beside a pretend
// executable in a folder of its own, so that a test reading what the log
// gained sees only its own lines. The folder goes when every test passed.
// It also holds the process's temporary folder (XDG_RUNTIME_DIR, and the base
// of the fallback folder), so that no test writes into the user's real one;
// TMPDIR goes, since a named TMPDIR would come before the runtime folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "modules/common_log/common_log.h"
#include "platform/paths.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  namespace fs = std::filesystem;
  const std::string program = fs::path(argv[0]).filename().string();
  const fs::path folder =
      fs::path(ts::BinaryDir()) / "test-logs" / (program + "." + std::to_string(ts::ProcessId()));
  std::error_code ec;
  fs::create_directories(folder, ec);
  PathSetExecutableForTest(PathFromPosix((folder / program).generic_string()));
  const fs::path runtime = folder / "runtime";
  fs::create_directories(runtime, ec);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace, ec);
  ts::SetEnv("XDG_RUNTIME_DIR", runtime.string());
  ts::UnsetEnv("TMPDIR");
  ts::SetMainTempBase(folder.generic_string());
  CMLOG_SetLogLevel(4, u"Default");
  const int result = RUN_ALL_TESTS();
  if (result == 0 && std::getenv("TL_KEEP_TEST_DIRS") == nullptr) fs::remove_all(folder, ec);
  return result;
}
