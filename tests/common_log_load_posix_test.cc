// The log under load: eight threads write 100,000 lines each through
// CMLOG_Log at once. Every line must arrive whole and alone on its line, in
// its thread's order, none lost or doubled, with millisecond figures that
// never run backwards (the lock spans the clock reading and the write), and
// the log file must be opened once: the file layer hands out exactly one
// handle during the run (handle numbers are never reused, so a probe open
// before and after counts the opens between), and at no moment does more
// than one descriptor of the process point at the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "modules/common_log/common_log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 100'000;

// A fresh handle number: opens the probe file and closes it again.
FileHandle ProbeHandle(const ts::TempDir& dir) {
  const FileHandle h = FileOpenReadWrite(dir.Win("probe"), kShareRead);
  FileClose(h);
  return h;
}

// Descriptors of this process that point at `file` (by device and inode).
int DescriptorsOn(const std::string& file) {
  struct stat target;
  if (stat(file.c_str(), &target) != 0) return 0;
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    struct stat st;
    if (stat(e.path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) ++n;
  }
  return n;
}

// The text a thread writes as its line k; lengths vary so that lines of all
// sizes race each other.
std::string Payload(int thread, int k) {
  std::string s = "t=" + std::to_string(thread) + " k=" + std::to_string(k) + " ";
  s.append(static_cast<size_t>((k * 7 + thread) % 97), static_cast<char>('a' + thread));
  return s;
}

class LogLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PathSetExecutableForTest(dir_.Win("loadtool.exe"));
    CMLOG_ResetModuleForTest();
    CMLOG_SetLogLevel(4, u"Default");
  }
  void TearDown() override {
    PathSetExecutableForTest(u"");
    CMLOG_ResetModuleForTest();
    CMLOG_SetLogLevel(4, u"Default");
  }
  ts::TempDir dir_;
};

TEST_F(LogLoadTest, EightThreadsWriteEveryLineWholeThroughOneDescriptor) {
  const std::string path = PathToPosix(CMLOG_GetLogFile());
  ASSERT_FALSE(path.empty());

  const FileHandle before = ProbeHandle(dir_);
  ASSERT_NE(kNoFile, before);
  std::atomic<bool> done{false};
  std::atomic<int> mostDescriptors{0};
  std::atomic<int> samples{0};
  ino_t firstInode = 0;
  std::thread watcher([&] {
    while (!done.load()) {
      const int n = DescriptorsOn(path);
      if (n > mostDescriptors.load()) mostDescriptors.store(n);
      if (n > 0) {
        struct stat st;
        if (firstInode == 0 && stat(path.c_str(), &st) == 0) firstInode = st.st_ino;
        samples.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::atomic<int> ready{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &ready] {
      const std::u16string location = u"T" + TextFromInt(t);
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int k = 0; k < kLinesPerThread; ++k) CMLOG_Log(u"load", location, TextFromUtf8(Payload(t, k)), 3);
    });
  }
  for (std::thread& w : writers) w.join();
  done.store(true);
  watcher.join();

  EXPECT_EQ(before + 2, ProbeHandle(dir_)) << "the file layer opened something other than the log file once";
  EXPECT_EQ(1, mostDescriptors.load()) << "the log file was open more than once at a time";
  EXPECT_GT(samples.load(), 0) << "the watcher never saw the file open";
  EXPECT_EQ(1, DescriptorsOn(path)) << "the log file must stay open, once";
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(firstInode, st.st_ino) << "the log file was replaced during the run";

  const std::string bytes = ts::ReadFile(path);
  std::vector<int> next(kThreads, 0);
  long long lastMs = -1;
  size_t lines = 0, bad = 0;
  std::string firstBad;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + pos, end - pos);
    pos = end + 2;
    ++lines;
    // "YYYY-MM-DD hh:mm:ss # <ms> # [D] load / T<t> / <payload>", no CR or LF inside.
    int thread = -1, k = -1;
    long long ms = -1;
    char loc[8] = {};
    int used = 0;
    const std::string copy(line);
    const bool parsed =
        line.find_first_of("\r\n") == std::string_view::npos && copy.size() > 22 && copy[4] == '-' &&
        copy[10] == ' ' && copy[13] == ':' &&
        std::sscanf(copy.c_str() + 19, " # %lld # [D] load / %7s / t=%d k=%d %n", &ms, loc, &thread, &k,
                    &used) == 4 &&
        thread >= 0 && thread < kThreads && std::string(loc) == "T" + std::to_string(thread) &&
        copy.substr(copy.find(" / t=") + 3) == Payload(thread, k) && k == next[thread] && ms >= lastMs;
    if (!parsed) {
      if (bad++ == 0) firstBad = copy.substr(0, 200);
      continue;
    }
    ++next[thread];
    lastMs = ms;
  }
  EXPECT_EQ(0u, bad) << "first malformed, interleaved or out-of-order line: " << firstBad;
  EXPECT_EQ(static_cast<size_t>(kThreads) * kLinesPerThread, lines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLinesPerThread, next[t]) << "thread " << t;
  EXPECT_EQ(std::string("\r\n"), bytes.substr(bytes.size() - 2)) << "the last line must be complete";
}

}  // namespace
