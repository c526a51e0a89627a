// The dump's input under attack while it reads: folders of the disc swapped
// for links to an outside folder in a loop (renameat2 RENAME_EXCHANGE), as
// root and as an unprivileged user, with the kernel's lookup and with the
// walk used where the kernel has none; and a stream swapped for a FIFO right
// after its open. The dump runs in the test's own process (a child of it for
// the races, so that it may drop to the user nobody), its archives are read
// by python's zipfile.
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/common_log/common_log.h"
#include "platform/drives.h"
#include "platform/listing.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/program_folder.h"
#include "support/test_support.h"
#include "tessaloom/dump.h"
#include "tessaloom/release.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDumps = 30;
constexpr int kStreams = 300;
constexpr uid_t kNobody = 65534;

// What an outside file holds: a marker no disc file has.
std::string Secret() {
  std::string secret;
  while (secret.size() < 4000) secret += "OUTSIDE-SECRET-9f3c1e ";
  return secret;
}

std::string StreamName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "%05d.m2ts", i);
  return name;
}

enum class Swapped { Inner, StreamFolder };

struct Race {
  Swapped swapped;
  bool walk;  // the lookup of a kernel without openat2
  const char* label;
};

// Makes a disc and an outside folder in `base` and runs kDumps dumps of it
// while a thread swaps a folder of the disc with a link to the outside
// folder; each archive is kept as results/N.zip. Runs in a child process
// (as whichever user it is by then); the answer is its exit code.
int RunRaceInChild(const std::string& base, const Race& race) {
  const int devNull = ::open("/dev/null", O_WRONLY);
  if (devNull < 0 || ::dup2(devNull, 1) < 0) return 10;  // the console lines of 9000 files
  std::error_code ec;
  const std::string disc = base + "/disc";
  const std::string outside = base + "/outside";
  fs::create_directories(disc + "/BDMV/STREAM", ec);
  fs::create_directories(disc + "/inner", ec);
  fs::create_directories(outside, ec);
  fs::create_directories(base + "/results", ec);
  fs::create_directories(base + "/runtime", ec);
  ::chmod((base + "/runtime").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (base + "/runtime").c_str(), 1);
  if (ec) return 11;
  // The outside files are the user's own and private.
  ::umask(077);
  ts::WriteFile(outside + "/secret", Secret());
  for (int i = 0; i < kStreams; ++i) ts::WriteFile(outside + "/" + StreamName(i), Secret());
  ::umask(022);
  ts::WriteFile(disc + "/inner/secret", ts::TransportStream(70, 1));
  std::string from, to;
  if (race.swapped == Swapped::Inner) {
    for (int i = 0; i < kStreams; ++i)
      if (::symlink("../../inner/secret", (disc + "/BDMV/STREAM/" + StreamName(i)).c_str()) != 0) return 12;
    if (::symlink(outside.c_str(), (disc + "/evil").c_str()) != 0) return 12;
    from = disc + "/inner";
    to = disc + "/evil";
  } else {
    for (int i = 0; i < kStreams; ++i)
      ts::WriteFile(disc + "/BDMV/STREAM/" + StreamName(i), ts::TransportStream(2, 10 + i));
    // A relative link this time: the way out is "..", not an absolute path.
    if (::symlink("../../outside", (disc + "/BDMV/evil").c_str()) != 0) return 12;
    from = disc + "/BDMV/STREAM";
    to = disc + "/BDMV/evil";
  }
  ts::WriteFile(base + "/tool.ini", "[Drives]\nD = " + disc + ", cdrom\n");
  PathSetExecutableForTest(PathFromPosix(base + "/tool"));
  (void)DriveGetType(u"D:\\");
  CMLOG_ResetModuleForTest();
  FileSetBeneathWalkForTest(race.walk);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
  });
  int kept = 0;
  for (int dump = 0; dump < kDumps; ++dump) {
    DumpStreamHeads(u"d");
    ReleaseAll();  // completes the archive a failure left
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      if (entry.path().extension() != ".zip") continue;
      fs::rename(entry.path(), base + "/results/" + std::to_string(dump) + ".zip", ec);
      if (!ec) ++kept;
    }
  }
  stop.store(true);
  swapper.join();
  return kept == kDumps ? 0 : 13;
}

// Runs the race in a child process, dropped to `uid` when it is not ours.
int RunRace(const std::string& base, const Race& race, uid_t uid) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (uid != ::geteuid()) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(20);
    }
    ::_exit(RunRaceInChild(base, race));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Reads every archive of `folder` with python's zipfile: the number of
// archives, of stream heads in them, of heads that were read in full, and of
// entries with a byte of the secret marker in them.
std::string CheckArchives(const std::string& folder) {
  static const char kScript[] = R"PY(
import glob, sys, zipfile
archives = heads = whole = leaks = 0
for path in glob.glob(sys.argv[1] + '/*.zip'):
    archives += 1
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None, path
        for i in z.infolist():
            data = z.read(i)
            if b'OUTSIDE-SECRET' in data or b'SECRET-9f3c1e' in data:
                leaks += 1
            if i.filename.endswith('.m2ts'):
                heads += 1
                whole += len(data) in (384, 12288)
print('archives=%d heads=%d whole=%d leaks=%d' % (archives, heads, whole, leaks))
)PY";
  return ts::Run("python3 -c " + ts::Quote(kScript) + " " + ts::Quote(folder)).out;
}

// A folder the user nobody may use, below /tmp rather than below the test
// area, which may lie in a private folder nobody cannot enter. Removed with
// everything in it when the object goes.
class NobodyFolder {
 public:
  NobodyFolder() {
    char pattern[] = "/tmp/tessaloom-race-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    if (::chown(pattern, kNobody, kNobody) != 0) failed_ = true;
  }
  ~NobodyFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  NobodyFolder(const NobodyFolder&) = delete;
  NobodyFolder& operator=(const NobodyFolder&) = delete;
  // Empty when no such folder could be made.
  std::string path() const { return failed_ ? std::string() : path_; }

 private:
  std::string path_;
  bool failed_ = false;
};

class DumpRace : public ::testing::TestWithParam<Race> {};

// Not one byte of the outside folder reaches an archive, however the
// folders are swapped while the dump looks streams up: a lookup that meets
// the link refuses it (the dump stops there, " (191)", or passes the stream
// over), one that misses it reads the disc's own file.
TEST_P(DumpRace, SwappedFoldersNeverLeadOutOfTheDisc) {
  const Race& race = GetParam();
  struct Who {
    uid_t uid;
    const char* name;
  };
  std::vector<Who> users;
  if (::geteuid() == 0) users.push_back({0, "root"});
  users.push_back({::geteuid() == 0 ? kNobody : ::geteuid(), "unprivileged"});
  for (const Who& who : users) {
    SCOPED_TRACE(who.name);
    ts::TempDir own;
    const bool dropped = who.uid != ::geteuid();
    std::optional<NobodyFolder> nobody;
    if (dropped) {
      nobody.emplace();
      ASSERT_FALSE(nobody->path().empty()) << "no folder for the user nobody";
    }
    const std::string base = dropped ? nobody->path() : own.path();
    ASSERT_EQ(0, RunRace(base, race, who.uid));
    const std::string summary = CheckArchives(base + "/results");
    std::printf("%s, %s: %s", race.label, who.name, summary.c_str());
    EXPECT_NE(summary.find("archives=30 "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" leaks=0\n"), std::string::npos) << summary;
  }
}

INSTANTIATE_TEST_SUITE_P(Swaps, DumpRace,
                         ::testing::Values(Race{Swapped::Inner, false, "inner folder, openat2"},
                                           Race{Swapped::Inner, true, "inner folder, walk"},
                                           Race{Swapped::StreamFolder, false, "stream folder, openat2"},
                                           Race{Swapped::StreamFolder, true, "stream folder, walk"}),
                         [](const ::testing::TestParamInfo<Race>& info) {
                           return std::string(info.param.swapped == Swapped::Inner ? "Inner"
                                                                                   : "StreamFolder") +
                                  (info.param.walk ? "Walk" : "Openat2");
                         });

// A stream swapped for a FIFO right after its open is read as the file that
// was opened: the head is sized from the open descriptor, not by the name,
// which by then names a FIFO of size 0.
TEST(DumpSizing, HeadIsSizedFromTheOpenFile) {
  ts::TempDir dir;
  const std::string stream = dir.Posix("disc/BDMV/STREAM");
  fs::create_directories(stream);
  const std::string big = ts::TransportStream(100, 31);  // 19200 bytes
  const std::string small = ts::TransportStream(1, 32).substr(0, 100);
  ts::WriteFile(stream + "/00000.m2ts", big);
  ts::WriteFile(stream + "/00001.m2ts", small);
  ts::ScopedDriveTable drives(dir, "[Drives]\nD = " + dir.Posix("disc") + ", cdrom\n", "");
  int swaps = 0;
  FileSetAfterInputOpenForTest([&](const std::string& posix) {
    const std::string fifo = posix + ".fifo";
    if (::mkfifo(fifo.c_str(), 0644) == 0 && ::rename(fifo.c_str(), posix.c_str()) == 0) ++swaps;
  });
  const ts::LogTail log;
  DumpStreamHeads(u"d");
  FileSetAfterInputOpenForTest({});
  ReleaseAll();
  EXPECT_EQ(2, swaps);
  struct stat st;
  ASSERT_EQ(0, ::lstat((stream + "/00000.m2ts").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the name stands for a FIFO after the open";

  std::vector<std::string> archives;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().extension() == ".zip") archives.push_back(entry.path().string());
  ASSERT_EQ(1u, archives.size());
  static const char kScript[] = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist()[:2]:
        print(i.filename, z.read(i).hex())
)PY";
  const ts::CommandResult r = ts::Run("python3 -c " + ts::Quote(kScript) + " " + ts::Quote(archives[0]));
  EXPECT_EQ("00000.m2ts " + ts::Hex(big.substr(0, 12288)) + "\n00001.m2ts " + ts::Hex(small) + "\n", r.out);
  EXPECT_TRUE(log.Contains("Readsize reduziert >100<"));
  EXPECT_FALSE(log.Contains("Readsize reduziert >0<"));
}

}  // namespace
