// The journal under every edit plan that moves bytes: the process ends right
// after its k-th write, truncation or reservation (or in the middle of that
// write, torn), for every k; then a recovery runs, and the file must be byte
// for byte the file before the edit or the file after it, with no journal
// left. The "archive" here is plain bytes: the plan knows nothing of ZIP.
//
// Also: a journal that is not ours, or not this archive's, is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "support/test_support.h"

namespace {

constexpr int kCrashed = 77;
constexpr int64_t kChunk = 4096;  // the shift's chunk in these tests; a tenth of it is "small"

struct PlanCase {
  const char* label;
  int64_t length;   // of the file before
  int64_t at;       // where the changed part starts
  int64_t oldSize;  // bytes replaced there
  int64_t keptEnd;  // end of the bytes that move
  int64_t newSize;  // bytes of the new part
  int64_t tailSize;
};

// Grow and shrink by less than a tenth of the chunk (saved chunks), by more
// than a tenth but less than a chunk (chunks of the gap), by more than a chunk;
// an append (nothing moves, undone until its part is whole); a removal of the
// last part (nothing moves).
const PlanCase kPlans[] = {
    {"shrink by 100 bytes", 30000, 1000, 300, 29000, 200, 1200},
    {"shrink by 1,000 bytes", 30000, 1000, 1500, 29000, 500, 900},
    {"shrink by 9,000 bytes", 40000, 2000, 9000, 39000, 0, 800},
    {"grow by 100 bytes", 30000, 1000, 300, 29000, 400, 1100},
    {"grow by 2,000 bytes", 30000, 1000, 300, 29000, 2300, 1000},
    {"grow by 6,000 bytes", 30000, 0, 1000, 29000, 7000, 1000},
    {"append", 20000, 19000, 0, 19000, 6000, 1100},
    {"remove the last part", 20000, 15000, 4000, 19000, 0, 900},
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.label; }

struct Files {
  std::string before, part, tail, after;
  ZipEdit edit;
};

Files Make(const ts::TempDir& dir, const PlanCase& c) {
  Files f;
  f.before = ts::Noise(static_cast<size_t>(c.length), 1);
  f.part = ts::Noise(static_cast<size_t>(c.newSize) + 50, 2);
  f.tail = ts::Noise(static_cast<size_t>(c.tailSize), 3);
  f.edit.At = c.at;
  f.edit.OldSize = c.oldSize;
  f.edit.KeptEnd = c.keptEnd;
  f.edit.NewPartFile = c.newSize > 0 ? dir.Win("part.bin") : u"";
  f.edit.NewPartOffset = 50;
  f.edit.NewPartSize = c.newSize;
  f.edit.Tail = f.tail;
  f.after = f.before.substr(0, static_cast<size_t>(c.at)) + f.part.substr(50) +
            f.before.substr(static_cast<size_t>(c.at + c.oldSize),
                            static_cast<size_t>(c.keptEnd - c.at - c.oldSize)) +
            f.tail;
  ts::WriteFile(dir.Posix("part.bin"), f.part);
  return f;
}

// Runs the edit in a child that ends after its k-th mutation; answers the child's exit code.
int EditInChild(const ts::TempDir& dir, const ZipEdit& edit, int64_t k, bool torn) {
  const pid_t pid = fork();
  if (pid == 0) {
    FileSetCrashForTest(k, torn, kCrashed);
    const FileHandle file = FileOpenExistingReadWrite(dir.Win("a.bin"), kShareRead);
    const int32_t status = _ZIP_ApplyEdit(dir.Win("a.bin"), file, edit);
    _exit(status == ZIP_OK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class JournalCrash : public ::testing::TestWithParam<PlanCase> {
 protected:
  void SetUp() override {
    CMLOG_SetLogLevel(-1, u"packer_zip");
    _ZIP_SetEditChunkForTest(kChunk);
  }
  void TearDown() override { _ZIP_SetEditChunkForTest(0); }
};

TEST_P(JournalCrash, EveryCrashPointRecoversToBeforeOrAfter) {
  const PlanCase& c = GetParam();
  ts::TempDir dir;
  const Files f = Make(dir, c);
  const std::string path = dir.Posix("a.bin");
  const std::string journal = path + "-journal";
  for (const bool torn : {false, true}) {
    int befores = 0, afters = 0;
    int64_t k = 1;
    for (;; ++k) {
      SCOPED_TRACE(std::string(c.label) + (torn ? ", torn" : "") + ": crash at mutation " +
                   std::to_string(k));
      ts::WriteFile(path, f.before);
      const int code = EditInChild(dir, f.edit, k, torn);
      if (code == 0) {
        // Fewer mutations than k: the edit ran to its end.
        EXPECT_TRUE(ts::SameBytes(f.after, ts::ReadFile(path)));
        EXPECT_FALSE(ts::Exists(journal));
        break;
      }
      ASSERT_EQ(kCrashed, code);
      ASSERT_EQ(ZIP_OK, _ZIP_RecoverArchive(dir.Win("a.bin")));
      const std::string now = ts::ReadFile(path);
      ASSERT_TRUE(now == f.before || now == f.after)
          << "neither before nor after; length " << now.size() << " (before " << f.before.size() << ", after "
          << f.after.size() << ")";
      (now == f.before ? befores : afters)++;
      ASSERT_FALSE(ts::Exists(journal));
      ASSERT_LT(k, 10000) << "the edit never ends";
    }
    std::printf("%s%s: %lld crash points, %d recovered to before, %d to after\n", c.label,
                torn ? " (torn)" : "", static_cast<long long>(k - 1), befores, afters);
    EXPECT_GT(k, 3) << "too few mutations to have tested anything";
    EXPECT_GT(afters, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Plans, JournalCrash, ::testing::ValuesIn(kPlans),
                         [](const ::testing::TestParamInfo<PlanCase>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

class JournalGuard : public ::testing::Test {
 protected:
  void SetUp() override { CMLOG_SetLogLevel(-1, u"packer_zip"); }
};

// A journal left by an edit that crashed, then moved elsewhere or faked.
TEST_F(JournalGuard, AJournalThatIsNotThisArchivesIsLeftAlone) {
  ts::TempDir dir;
  _ZIP_SetEditChunkForTest(kChunk);
  const Files f = Make(dir, kPlans[0]);
  // The first crash point after which the archive is no longer what it was.
  std::string crashed;
  for (int64_t k = 1; crashed.empty() || crashed == f.before; ++k) {
    ts::WriteFile(dir.Posix("a.bin"), f.before);
    unlink(dir.Posix("a.bin-journal").c_str());
    ASSERT_EQ(kCrashed, EditInChild(dir, f.edit, k, false));
    crashed = ts::ReadFile(dir.Posix("a.bin"));
  }
  _ZIP_SetEditChunkForTest(0);
  const std::string journal = ts::ReadFile(dir.Posix("a.bin-journal"));

  struct Case {
    const char* label;
    void (*spoil)(const ts::TempDir& dir, const std::string& journal);
  };
  const Case cases[] = {
      {"another file of the same bytes",
       [](const ts::TempDir& d, const std::string&) {
         // Made while the old one still exists, so it cannot get the old inode number.
         ts::WriteFile(d.Posix("a.bin.new"), ts::ReadFile(d.Posix("a.bin")));
         rename(d.Posix("a.bin.new").c_str(), d.Posix("a.bin").c_str());
       }},
      {"readable by others and writable by the group",
       [](const ts::TempDir& d, const std::string&) { chmod(d.Posix("a.bin-journal").c_str(), 0664); }},
      {"a symbolic link to the journal",
       [](const ts::TempDir& d, const std::string& j) {
         ts::WriteFile(d.Posix("elsewhere"), j);
         chmod(d.Posix("elsewhere").c_str(), 0600);
         unlink(d.Posix("a.bin-journal").c_str());
         symlink(d.Posix("elsewhere").c_str(), d.Posix("a.bin-journal").c_str());
       }},
      {"a header changed after it was written",
       [](const ts::TempDir& d, const std::string& j) {
         std::string spoilt = j;
         spoilt[40] ^= 1;  // the length after, with the header checksum left as it was
         unlink(d.Posix("a.bin-journal").c_str());
         ts::WriteFile(d.Posix("a.bin-journal"), spoilt);
         chmod(d.Posix("a.bin-journal").c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ts::WriteFile(dir.Posix("a.bin"), crashed);
    unlink(dir.Posix("a.bin-journal").c_str());
    unlink(dir.Posix("elsewhere").c_str());
    const int fd = open(dir.Posix("a.bin-journal").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(journal.size()), write(fd, journal.data(), journal.size()));
    close(fd);
    c.spoil(dir, journal);
    const std::string archive = ts::ReadFile(dir.Posix("a.bin"));
    EXPECT_NE(ZIP_OK, _ZIP_RecoverArchive(dir.Win("a.bin")));
    EXPECT_TRUE(ts::SameBytes(archive, ts::ReadFile(dir.Posix("a.bin"))));
    EXPECT_TRUE(ts::Exists(dir.Posix("a.bin-journal")));
  }
  unlink(dir.Posix("elsewhere").c_str());
}

TEST_F(JournalGuard, AnEditWhoseJournalCannotBeMadeLeavesTheArchiveUntouched) {
  ts::TempDir dir;
  const Files f = Make(dir, kPlans[0]);
  ts::WriteFile(dir.Posix("a.bin"), f.before);
  ts::WriteFile(dir.Posix("a.bin-journal"), "someone else's");
  const FileHandle file = FileOpenExistingReadWrite(dir.Win("a.bin"), kShareRead);
  EXPECT_EQ(ZIP_ERR_WRITE_FILE, _ZIP_ApplyEdit(dir.Win("a.bin"), file, f.edit));
  FileClose(file);
  EXPECT_TRUE(ts::SameBytes(f.before, ts::ReadFile(dir.Posix("a.bin"))));
  EXPECT_EQ("someone else's", ts::ReadFile(dir.Posix("a.bin-journal")));
}

// A disk that holds the journal but not the archive's growth: the edit fails
// before any byte of the archive moves (the space is reserved first).
TEST_F(JournalGuard, AFullDiskFailsTheEditWithTheArchiveUntouched) {
  ts::TempDir dir;
  const PlanCase& grow = kPlans[5];  // grows the archive by 6,000 bytes
  ASSERT_GT(grow.newSize - grow.oldSize, 4096 + 200);
  const Files f = Make(dir, grow);
  ts::WriteFile(dir.Posix("a.bin"), f.before);
  const FileHandle file = FileOpenExistingReadWrite(dir.Win("a.bin"), kShareRead);
  // The journal's header page, tail and copy of the new part, and a little more.
  _ZIP_SetEditChunkForTest(kChunk);
  FileSetWriteFaultForTest(4096 + grow.tailSize + grow.newSize + 200);
  CMLOG_SetLogLevel(0, u"packer_zip");
  ts::LogTail log;
  EXPECT_EQ(ZIP_ERR_WRITE_FILE, _ZIP_ApplyEdit(dir.Win("a.bin"), file, f.edit));
  FileSetWriteFaultForTest(-1);
  _ZIP_SetEditChunkForTest(0);
  FileClose(file);
  EXPECT_TRUE(ts::SameBytes(f.before, ts::ReadFile(dir.Posix("a.bin"))));
  EXPECT_FALSE(ts::Exists(dir.Posix("a.bin-journal")));
  EXPECT_TRUE(log.Contains("Couldn't reserve >36000< bytes")) << ::testing::PrintToString(log.Lines());
}

}  // namespace
