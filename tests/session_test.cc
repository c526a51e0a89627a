// The session's start and end as a user meets them: a start that nothing
// outside can hold up (an INI that is a FIFO, closed standard handles), and
// an end that always comes: the hang-up and SIGTERM complete the archive and
// end the process by the signal's default action, even when the dump hangs.
#include <fcntl.h>
#include <signal.h>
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

// The dump hangs while it holds the session lock: here in a write of a
// console line to a pipe that nobody reads (the stand-in for a read of a
// scratched disc, which can block for minutes; a FIFO is no longer opened at
// all). The hang-up still ends the process, by SIGHUP, within the bound, and
// the log says that the archive could not be completed.
TEST_F(Session, HangUpWhileTheDumpHangsEndsTheProcess) {
  MakeDisc(300);
  int out[2];
  ASSERT_EQ(0, pipe(out));
  ASSERT_GE(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
  const pid_t child = fork();
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || chdir(program_.path().c_str()) != 0) _exit(120);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    execl("./tessaloom", "tessaloom", "d:", static_cast<char*>(nullptr));
    _exit(122);
  }
  close(out[1]);
  // Blocked: the next line of the dump, "File >D:\BDMV\STREAM\00nnn.m2ts<
  // (size >192<)" and CR LF, 46 bytes, no longer fits into the pipe (a write
  // of up to PIPE_BUF bytes goes in whole or waits), and the log has stopped.
  constexpr int kLine = 46;
  int64_t logSize = -1;
  bool blocked = false;
  for (int i = 0; i < 400 && !blocked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int queued = 0;
    ioctl(out[0], FIONREAD, &queued);
    const std::string logPath = program_.LogPath();
    const int64_t size = logPath.empty() ? -1 : ts::SizeOf(logPath);
    blocked = queued > 4096 - kLine && size == logSize && size > 0;
    logSize = size;
  }
  EXPECT_TRUE(blocked) << "the dump never came to hang in its console write";
  ASSERT_EQ(1u, program_.Archives().size());
  const std::string before = ts::ReadFile(program_.LogPath());
  ASSERT_NE(before.find("(185) / File >"), std::string::npos);
  ASSERT_EQ(before.find("(234)"), std::string::npos) << "the dump must still be at work";

  ASSERT_EQ(0, kill(child, SIGHUP));
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 400 && ended == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = waitpid(child, &status, WNOHANG);
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ADD_FAILURE() << "the hang-up did not end the process";
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
  }
  close(out[0]);
  EXPECT_NE(ts::ReadFile(program_.LogPath())
                .find("[E]  /  (60) / ERROR! Session ended - the archive could not be completed!\r\n"),
            std::string::npos);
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
