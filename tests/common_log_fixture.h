// Shared fixture of the log module's tests: the program pretends to live in a
// fresh temporary folder, so the log folder, the log file and the INI file
// of every test are its own.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "platform/drives.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace logtest {

// One line of a log file, split into its prefix fields and the call's text.
struct LogLine {
  std::string stamp;  // "YYYY-MM-DD hh:mm:ss"
  long long ms = -1;
  std::string text;
};

// Splits a log file at CR LF. A piece whose prefix is malformed yields a line
// with ms == -1 and the whole piece as text, so the caller's check fails on it.
inline std::vector<LogLine> ParseLog(const std::string& bytes) {
  static const std::regex prefix(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) # (0|[1-9][0-9]*) # )");
  std::vector<LogLine> lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) end = bytes.size();
    const std::string piece = bytes.substr(pos, end - pos);
    LogLine line;
    std::smatch m;
    if (std::regex_search(piece, m, prefix)) {
      line.stamp = m[1];
      line.ms = std::stoll(m[2]);
      line.text = piece.substr(static_cast<size_t>(m.length(0)));
    } else {
      line.text = piece;
    }
    lines.push_back(line);
    pos = end + 2;
  }
  return lines;
}

class LogModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { UseExecutable("tool"); }
  void TearDown() override {
    PathSetExecutableForTest(u"");
    DriveSetMountTableForTest("");
    CMLOG_ResetModuleForTest();
    CMLOG_SetLogLevel(4, u"Default");
  }

  // Pretends the executable is `name` in the test's folder and restarts the
  // log module as at start-up (Default = 2, then that executable's INI file).
  void UseExecutable(const std::string& name) {
    PathSetExecutableForTest(dir_.Win(name));
    CMLOG_ResetModuleForTest();
  }

  // The current log file (computing its path, as the writer would) and its bytes.
  std::string LogPosix() { return PathToPosix(CMLOG_GetLogFile()); }
  std::string LogBytes() { return ts::ReadFile(LogPosix()); }

  ts::TempDir dir_;
};

}  // namespace logtest
