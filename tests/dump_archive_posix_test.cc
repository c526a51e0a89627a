// The stream head dump when its files cannot grow: the program runs in a
// child whose file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored, so writes
// fail with EFBIG as on a full disk) stops the archive at points from its
// first block to its last byte. libarchive writes the archive itself, so the
// limit is the way to fail its writes.
//
// Whatever the point, the program must end normally through its common end,
// and a run that could not write its whole archive must say so on the console
// (and in the log, when the log could still grow): no run may look like a
// success while its archive is incomplete. The archive cannot be completed
// once its file cannot grow (the writer gives up at the first failed write,
// and the directory would not fit anyway), but every head that reached the
// file before the limit must still be read back whole by a streaming reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_folder.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"

namespace {

namespace fs = std::filesystem;

struct LimitedRun {
  int status = -1;  // waitpid status
  std::string console;
};

// Runs the tool in its folder with the drive argument, ENTER as input and
// every file limited to `limit` bytes (-1: no limit). The console goes to a
// pipe, which the limit does not cut.
LimitedRun RunLimited(const ts::ProgramFolder& program, int64_t limit) {
  const std::string input = program.Posix("stdin.txt");
  ts::WriteFile(input, "\n");
  // libarchive's ZIP writer does not end its deflate stream once a write has
  // failed; in a sanitizer build that leak is the library's, not the tool's.
  const std::string suppressions = program.Posix("lsan.supp");
  ts::WriteFile(suppressions, "leak:deflateInit2_\n");
  const char* lsan = std::getenv("LSAN_OPTIONS");
  const std::string lsanOptions = std::string(lsan ? lsan : "") + ":suppressions=" + suppressions;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(input.c_str(), O_RDONLY);
    if (in < 0 || chdir(program.path().c_str()) != 0) _exit(120);
    dup2(in, 0);
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    close(pipeFds[0]);
    signal(SIGXFSZ, SIG_IGN);
    setenv("LSAN_OPTIONS", lsanOptions.c_str(), 1);
    if (limit >= 0) {
      const rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(121);
    }
    execl("./tessaloom", "tessaloom", "d:", static_cast<char*>(nullptr));
    _exit(122);
  }
  close(pipeFds[1]);
  LimitedRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
    run.console.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  waitpid(child, &run.status, 0);
  return run;
}

class FaultDump : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.MapDrive('D', "disc", "cdrom");
    const std::string stream = program_.MakeStreamFolder("disc");
    for (int i = 0; i < 4; ++i) {
      heads_.push_back(ts::TransportStream(100, 11 + i));
      ts::WriteFile(stream + "/0000" + std::to_string(i) + ".m2ts", heads_.back());
    }
  }
  void Clear() {
    for (const std::string& zip : program_.Archives()) fs::remove(zip);
    fs::remove_all(program_.Posix("log"));
  }
  ts::ProgramFolder program_;
  std::vector<std::string> heads_;
};

// An entry's data as a streaming reader takes it from the file's start.
std::string StreamedEntry(const std::string& zip, const std::string& name) {
  return ts::Run("cat " + ts::Quote(zip) + " | bsdtar -xOf - " + ts::Quote(name) + " 2>/dev/null").out;
}

bool HasFailureLine(const std::string& text) {
  return text.find("ERROR!") != std::string::npos || text.find("WARN!") != std::string::npos;
}

TEST_F(FaultDump, ArchiveThatCannotGrowIsReportedAtEveryPoint) {
  const LimitedRun clean = RunLimited(program_, -1);
  ASSERT_TRUE(WIFEXITED(clean.status) && WEXITSTATUS(clean.status) == 0) << clean.console;
  ASSERT_EQ(1u, program_.Archives().size());
  const int64_t full = ts::SizeOf(program_.Archives()[0]);
  ASSERT_EQ(0, ts::Run("unzip -tq " + ts::Quote(program_.Archives()[0])).exitCode);
  ASSERT_FALSE(HasFailureLine(clean.console)) << clean.console;
  // Where each head's local part ends in the complete archive; the dump
  // writes the same bytes up to the point where the file stops growing.
  const std::vector<ts::RawCentralEntry> entries =
      ts::ParseCentralDirectory(ts::ReadFile(program_.Archives()[0]));
  ASSERT_EQ(heads_.size() + 1, entries.size());
  std::vector<int64_t> headEnds;
  for (size_t i = 0; i < heads_.size(); ++i) headEnds.push_back(entries[i + 1].localHeaderOffset);

  // From inside the first block to the last bytes: heads, the log entry, the
  // directory written at the close. (The log entry's length differs between
  // runs by a few bytes of time stamps, hence no limit closer to the end.)
  const std::vector<int64_t> limits = {100,         4096,       12288,     20000,    30000,
                                       full - 4000, full - 400, full - 60, full - 20};
  for (const int64_t limit : limits) {
    SCOPED_TRACE("file size limit " + std::to_string(limit) + " of " + std::to_string(full));
    Clear();
    const LimitedRun run = RunLimited(program_, limit);
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status) << "\n" << run.console;
    EXPECT_EQ(0, WEXITSTATUS(run.status)) << run.console;
    EXPECT_NE(std::string::npos, run.console.find("Press ENTER to exit")) << run.console;
    ASSERT_EQ(1u, program_.Archives().size());
    EXPECT_LE(ts::SizeOf(program_.Archives()[0]), limit);
    EXPECT_TRUE(HasFailureLine(run.console)) << "the archive is incomplete, yet the run reports no failure:\n"
                                             << run.console;
    // Whichever way the archive is closed, by the dump or by the release
    // after a failure, a close that cannot complete it says so.
    EXPECT_NE(std::string::npos, run.console.find("\r\nERROR! Couldn't close >")) << run.console;
    // The first failure ends the dump: a head that failed is not followed by the log entry.
    const size_t head = run.console.find("ERROR! AddPackMemory failed!");
    if (head != std::string::npos) {
      EXPECT_EQ(std::string::npos, run.console.find("Finally add logfile", head)) << run.console;
    }
    size_t reached = 0;
    for (size_t i = 0; i < heads_.size(); ++i, ++reached) {
      if (headEnds[i] > limit) break;
      const std::string name = "0000" + std::to_string(i) + ".m2ts";
      EXPECT_EQ(heads_[i].substr(0, 12288), StreamedEntry(program_.Archives()[0], name))
          << name << " reached the file but cannot be read back";
    }
    std::printf("limit %lld of %lld: %zu heads reached the file\n", static_cast<long long>(limit),
                static_cast<long long>(full), reached);
    const std::string log = program_.LogPath().empty() ? "" : ts::ReadFile(program_.LogPath());
    if (static_cast<int64_t>(log.size()) + 300 < limit) {
      EXPECT_TRUE(HasFailureLine(log)) << "the log could grow but holds no failure:\n" << log;
      EXPECT_NE(std::string::npos, log.find("[E]  /  (240) / ERROR! Couldn't close >")) << log;
    }
  }
}

}  // namespace
