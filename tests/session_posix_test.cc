// The session's start and end as a user meets them: a start that nothing
// outside can hold up (an INI that is a FIFO, closed standard handles), and
// an end that always comes: the hang-up and SIGTERM complete the archive and
// end the process by the signal's default action, even when the dump hangs.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/program_folder.h"
#include "support/pty_driver.h"
#include "support/test_support.h"

namespace {

std::string StreamName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "%05d.m2ts", i);
  return name;
}

// The archive as python's zipfile reads it: one "name size" line per entry, then its CRC test.
std::string ZipSummary(const std::string& zip) {
  static const char kScript[] = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, i.file_size)
    print('testzip=%s' % z.testzip())
)PY";
  return ts::Run("python3 -c " + ts::Quote(kScript) + " " + ts::Quote(zip)).out;
}

class Session : public ::testing::Test {
 protected:
  // A disc of `count` small stream files, each of one distinct packet.
  void MakeDisc(int count) {
    program_.MapDrive('D', "disc", "cdrom");
    const std::string stream = program_.MakeStreamFolder("disc");
    for (int i = 0; i < count; ++i)
      ts::WriteFile(stream + "/" + StreamName(i), ts::TransportStream(1, 100 + i));
  }

  // The archive is a whole ZIP (unzip -t, python zipfile) whose stream
  // entries are the first heads of the disc in order, each whole; `logAdded`
  // says whether the log entry came after them.
  void ExpectCompleteArchive(bool* logAdded) {
    ASSERT_EQ(1u, program_.Archives().size());
    const std::string zip = program_.Archives()[0];
    const ts::CommandResult unzip = ts::Run("unzip -tq " + ts::Quote(zip));
    EXPECT_EQ(0, unzip.exitCode) << unzip.out;
    const std::string summary = ZipSummary(zip);
    EXPECT_NE(summary.find("testzip=None\n"), std::string::npos) << summary;
    size_t pos = 0;
    int heads = 0;
    while (summary.compare(pos, 11, StreamName(heads) + " ") == 0) {
      const std::string line = StreamName(heads) + " 192\n";
      EXPECT_EQ(summary.compare(pos, line.size(), line), 0) << summary.substr(pos, 40);
      pos = summary.find('\n', pos) + 1;
      ++heads;
    }
    EXPECT_GE(heads, 1) << summary;
    *logAdded = summary.find("_tessaloom.txt ", pos) != std::string::npos;
    std::printf("%d heads in the archive, log entry %s\n", heads, *logAdded ? "added" : "not added");
  }

  ts::ProgramFolder program_;
};

// The end signals while the dump works: the dump stops before its next file,
// the release completes the archive with the heads so far, and the process
// ends by the signal. The process is held (SIGSTOP) from the first head on,
// so that the signal comes while files are left.
TEST_F(Session, EndSignalDuringTheDumpCompletesTheArchive) {
  MakeDisc(300);
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    for (const std::string& zip : program_.Archives()) std::remove(zip.c_str());
    ts::PtyDriver pty;
    ASSERT_TRUE(pty.Spawn({program_.Exe(), "d:"}, program_.path()));
    ASSERT_NE(pty.WaitFor("File >D:\\BDMV\\STREAM\\00000.m2ts"), std::string::npos) << pty.Output();
    pty.Signal(SIGSTOP);
    pty.Signal(signal);
    pty.Signal(SIGCONT);
    EXPECT_EQ(128 + signal, pty.Wait()) << "the signal's default action ends the process\n" << pty.Output();
    bool logAdded = false;
    ExpectCompleteArchive(&logAdded);
    const std::string log = ts::ReadFile(program_.LogPath());
    EXPECT_TRUE(logAdded ||
                log.find("(184) / WARN! Session ends - dump stopped before >") != std::string::npos)
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(log.find("could not be completed"), std::string::npos);
  }
}

// A console that nobody reads: standard output a pipe or a terminal whose
// other side reads nothing, so the dump's console writes find no room while
// it holds the session lock. The end signal still gets the archive
// completed: the writes give up once the end is requested, the dump stops
// before its next file, the release completes the archive, and the process
// ends by the signal within the bound.
TEST_F(Session, EndSignalWhileNobodyReadsTheConsoleCompletesTheArchive) {
  MakeDisc(2000);
  struct Row {
    const char* label;
    bool terminal;
    int signal;
  };
  const std::vector<Row> rows = {
      {"pipe, SIGTERM", false, SIGTERM},
      {"pipe, SIGHUP", false, SIGHUP},
      {"terminal, SIGTERM", true, SIGTERM},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    for (const std::string& zip : program_.Archives()) std::remove(zip.c_str());
    const int64_t logStart = program_.LogPath().empty() ? 0 : ts::SizeOf(program_.LogPath());
    int reader = -1;  // the side nobody reads
    int writer = -1;
    if (row.terminal) {
      reader = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(reader, 0);
      ASSERT_EQ(0, grantpt(reader));
      ASSERT_EQ(0, unlockpt(reader));
    } else {
      int out[2];
      ASSERT_EQ(0, pipe(out));
      reader = out[0];
      writer = out[1];
    }
    const std::string terminalName = row.terminal ? ptsname(reader) : "";
    const pid_t child = fork();
    if (child == 0) {
      if (chdir(program_.path().c_str()) != 0) _exit(120);
      int out = writer;
      int in = open("/dev/null", O_RDONLY);
      if (row.terminal) {
        setsid();
        out = open(terminalName.c_str(), O_RDWR);
        in = out;
      }
      if (in < 0 || out < 0) _exit(121);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      close(reader);
      execl("./tessaloom", "tessaloom", "d:", static_cast<char*>(nullptr));
      _exit(122);
    }
    if (writer >= 0) close(writer);

    // Blocked: the archive is there, the log has stopped growing, the dump is not done.
    int64_t logSize = -1;
    int still = 0;
    for (int i = 0; i < 400 && still < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string logPath = program_.LogPath();
      const int64_t size = logPath.empty() ? -1 : ts::SizeOf(logPath);
      still = size > logStart && size == logSize && program_.Archives().size() == 1 ? still + 1 : 0;
      logSize = size;
    }
    EXPECT_EQ(6, still) << "the dump never came to wait for the console";
    ASSERT_EQ(1u, program_.Archives().size());
    const std::string before = ts::ReadFile(program_.LogPath()).substr(static_cast<size_t>(logStart));
    ASSERT_NE(before.find("(185) / File >"), std::string::npos);
    ASSERT_EQ(before.find("(234)"), std::string::npos) << "the dump must still be at work";

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(0, kill(child, row.signal));
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 400 && ended == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ended = waitpid(child, &status, WNOHANG);
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    if (ended == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the signal did not end the process";
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << status;
    }
    std::printf("%s: ended %lld ms after the signal\n", row.label, static_cast<long long>(took.count()));
    close(reader);
    EXPECT_LT(took.count(), 6000 + 2000) << "within the bound";

    bool logAdded = false;
    ExpectCompleteArchive(&logAdded);
    const std::string log = ts::ReadFile(program_.LogPath()).substr(static_cast<size_t>(logStart));
    EXPECT_EQ(log.find("could not be completed"), std::string::npos) << log.substr(log.size() - 500);
    EXPECT_NE(log.find("(184) / WARN! Session ends - dump stopped before >"), std::string::npos);
  }
}

// An INI file that is a FIFO would block its open until a writer came; the
// program starts without it, before its banner.
TEST_F(Session, FifoInPlaceOfTheIniDoesNotHoldUpTheStart) {
  ASSERT_EQ(0, mkfifo(program_.Posix("tessaloom.ini").c_str(), 0644));
  const ts::CommandResult run =
      ts::Run("cd " + ts::Quote(program_.path()) + " && timeout 60 ./tessaloom '?' </dev/null");
  EXPECT_EQ(0, run.exitCode) << run.out;
  EXPECT_NE(
      run.out.find(" ----------- Tessaloom 0.02 ----------- \r\n" + std::string(59, '-') + "\r\nUsage: "),
      std::string::npos)
      << run.out;
}

// A standard handle closed at the start: the program's own files (the log)
// never take its place, so no console line ends up in the log or the archive.
TEST_F(Session, ClosedStandardHandlesKeepConsoleLinesOutOfTheLog) {
  MakeDisc(2);
  for (const char* redirection : {">&-", "<&-", "2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(redirection);
    for (const std::string& zip : program_.Archives()) std::remove(zip.c_str());
    if (!program_.LogPath().empty()) std::remove(program_.LogPath().c_str());
    const ts::CommandResult run =
        ts::Run("cd " + ts::Quote(program_.path()) + " && timeout 60 ./tessaloom d: " + redirection);
    EXPECT_EQ(0, run.exitCode) << run.out;
    ASSERT_NE("", program_.LogPath());
    const std::string log = ts::ReadFile(program_.LogPath());
    EXPECT_EQ(log.find("Press ENTER to exit"), std::string::npos) << log;
    EXPECT_EQ(log.find("-----------------------------------------------------------"), std::string::npos);
    EXPECT_NE(log.find("(234) / Finally add logfile"), std::string::npos) << log;
    bool logAdded = false;
    ExpectCompleteArchive(&logAdded);
    EXPECT_TRUE(logAdded);
  }
}

}  // namespace
