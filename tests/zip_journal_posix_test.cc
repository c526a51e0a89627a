// The journal where POSIX alone can show it: the process really ends right
// after the edit's k-th write, truncation or reservation (or in the middle of
// that write, torn), for every k, in a child; journals behind a symbolic
// link or with modes others may use are left alone, as are archive names
// through links; and a hostile plan is refused within bounded memory (the
// child's peak). The in-process form of the crash points, and the guards
// both systems share: zip_journal_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/journal_format.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"
#include "zip_journal_fixture.h"

namespace {

using zj::Files;
using zj::kChunk;
using zj::kPlans;
using zj::Make;
using zj::PlanCase;

constexpr int kCrashed = 77;

// Runs the edit in a child that ends after its k-th mutation; answers the
// child's exit code. The archive is named `name` in the edit.
int EditInChild(const ts::TempDir& dir, const ZipEdit& edit, int64_t k, bool torn,
                const std::string& name = "a.bin") {
  const pid_t pid = fork();
  if (pid == 0) {
    FileSetCrashForTest(k, torn, kCrashed);
    const FileHandle file = FileOpenExistingReadWrite(dir.Win(name), kShareRead);
    const int32_t status = ZIP_ApplyEdit(dir.Win(name), file, edit);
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
    ZIP_SetEditChunkForTest(kChunk);
  }
  void TearDown() override { ZIP_SetEditChunkForTest(0); }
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
      zj::ExpectRecovered(dir, f, &befores, &afters);
      if (HasFatalFailure()) return;
      ASSERT_LT(k, 10000) << "the edit never ends";
    }
    std::printf("%s%s: %lld crash points, %d recovered to before, %d to after\n", c.label,
                torn ? " (torn)" : "", static_cast<long long>(k - 1), befores, afters);
    EXPECT_GT(k, 3) << "too few mutations to have tested anything";
    EXPECT_GT(afters, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Plans, JournalCrash, ::testing::ValuesIn(kPlans), zj::PlanName);

class JournalGuard : public ::testing::Test {
 protected:
  void SetUp() override { CMLOG_SetLogLevel(-1, u"packer_zip"); }
};

// A journal left by an edit that crashed, then opened to others or put behind a link.
TEST_F(JournalGuard, AJournalThatIsNotPrivateIsLeftAlone) {
  ts::TempDir dir;
  ZIP_SetEditChunkForTest(kChunk);
  const Files f = Make(dir, kPlans[0]);
  // The first crash point after which the archive is no longer what it was.
  std::string crashed;
  for (int64_t k = 1; crashed.empty() || crashed == f.before; ++k) {
    ts::WriteFile(dir.Posix("a.bin"), f.before);
    unlink(dir.Posix("a.bin-journal").c_str());
    ASSERT_EQ(kCrashed, EditInChild(dir, f.edit, k, false));
    crashed = ts::ReadFile(dir.Posix("a.bin"));
  }
  ZIP_SetEditChunkForTest(0);
  const std::string journal = ts::ReadFile(dir.Posix("a.bin-journal"));

  struct Case {
    const char* label;
    void (*spoil)(const ts::TempDir& dir, const std::string& journal);
  };
  const Case cases[] = {
      {"readable by others and writable by the group",
       [](const ts::TempDir& d, const std::string&) { chmod(d.Posix("a.bin-journal").c_str(), 0664); }},
      {"a symbolic link to the journal",
       [](const ts::TempDir& d, const std::string& j) {
         ts::WriteFile(d.Posix("elsewhere"), j);
         chmod(d.Posix("elsewhere").c_str(), 0600);
         unlink(d.Posix("a.bin-journal").c_str());
         symlink(d.Posix("elsewhere").c_str(), d.Posix("a.bin-journal").c_str());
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
    EXPECT_NE(ZIP_OK, ZIP_RecoverHeldArchive(dir.Win("a.bin")));
    EXPECT_TRUE(ts::SameBytes(archive, ts::ReadFile(dir.Posix("a.bin"))));
    EXPECT_TRUE(ts::Exists(dir.Posix("a.bin-journal")));
  }
  unlink(dir.Posix("elsewhere").c_str());
}

// The first crash point after which the archive `name` (a.bin or a name of
// it) is no longer what it was; the journal is left where the edit put it.
std::string CrashMidEdit(const ts::TempDir& dir, const Files& f, const std::string& name) {
  std::string crashed;
  for (int64_t k = 1; crashed.empty() || crashed == f.before; ++k) {
    ts::WriteFile(dir.Posix("a.bin"), f.before);
    ::unlink(dir.Posix("a.bin-journal").c_str());
    const int code = EditInChild(dir, f.edit, k, false, name);
    if (code != kCrashed) {
      ADD_FAILURE() << "the edit of " << name << " ended with " << code << " at mutation " << k;
      return "";
    }
    crashed = ts::ReadFile(dir.Posix("a.bin"));
  }
  return crashed;
}

// An edit through a link to the archive, or to its folder, leaves the
// journal under the archive's own name, where a call on that name finds it.
TEST_F(JournalGuard, TheJournalOfANameThroughALinkIsNamedAfterTheArchive) {
  ts::TempDir dir;
  ZIP_SetEditChunkForTest(kChunk);
  const Files f = Make(dir, kPlans[1]);
  ts::WriteFile(dir.Posix("a.bin"), f.before);
  ASSERT_EQ(0, mkdir(dir.Posix("sub").c_str(), 0700));
  ASSERT_EQ(0, symlink(dir.Posix("a.bin").c_str(), dir.Posix("link.bin").c_str()));
  ASSERT_EQ(0, symlink(dir.path().c_str(), dir.Posix("sub/up").c_str()));
  for (const std::string name : {"link.bin", "sub/up/a.bin"}) {
    SCOPED_TRACE(name);
    const std::string crashed = CrashMidEdit(dir, f, name);
    ASSERT_FALSE(crashed.empty());
    EXPECT_FALSE(ts::Exists(dir.Posix("link.bin-journal")));
    EXPECT_TRUE(ts::Exists(dir.Posix("a.bin-journal")));
    EXPECT_EQ(ZIP_JournalPath(dir.Win(name)), ZIP_JournalPath(dir.Win("a.bin")));
    ASSERT_EQ(ZIP_OK, ZIP_RecoverHeldArchive(dir.Win("a.bin")));
    EXPECT_TRUE(ts::SameBytes(f.after, ts::ReadFile(dir.Posix("a.bin"))));
    EXPECT_FALSE(ts::Exists(dir.Posix("a.bin-journal")));
  }
  ZIP_SetEditChunkForTest(0);
}

namespace pj = packer_zip_journal;

void Store64(std::string* b, int64_t at, int64_t v) {
  ts::SetLe(b, static_cast<size_t>(at), static_cast<uint64_t>(v), 8);
}
int64_t Load64(const std::string& b, int64_t at) {
  return static_cast<int64_t>(ts::Le64(b, static_cast<size_t>(at)));
}
// The CRC-32 of `n` zero bytes, by doubling.
uLong ZerosCrc(int64_t n) {
  const Bytef zero = 0;
  uLong crc = crc32(0, nullptr, 0), one = crc32(0, &zero, 1);
  for (int64_t len = 1; n > 0; n >>= 1, one = crc32_combine(one, one, static_cast<z_off_t>(len)), len *= 2)
    if (n & 1) crc = crc32_combine(crc, one, static_cast<z_off_t>(len));
  return crc;
}

// The header's CRC made right again over the (changed) header and the tail
// it names, read as zeros past the bytes given.
void Reseal(std::string* j) {
  const int64_t tail = Load64(*j, pj::kTailSizeAt);
  const int64_t present = std::min<int64_t>(tail, static_cast<int64_t>(j->size()) - pj::kPayloadAt);
  const std::string head =
      j->substr(0, pj::kHeaderCrcAt) + j->substr(pj::kPayloadAt, static_cast<size_t>(present));
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  if (tail > present)
    crc = crc32_combine(crc, ZerosCrc(tail - present), static_cast<z_off_t>(tail - present));
  ts::SetLe(j, pj::kHeaderCrcAt, crc, 4);
}

// Plans no edit of this module makes, in journals whose checksums are right:
// refused before the archive is written, the journal kept, the memory bounded.
TEST_F(JournalGuard, AHostilePlanIsRefusedWithTheArchiveUntouched) {
  ts::TempDir dir;
  ZIP_SetEditChunkForTest(kChunk);
  const Files f = Make(dir, kPlans[1]);
  const std::string crashed = CrashMidEdit(dir, f, "a.bin");
  ZIP_SetEditChunkForTest(0);
  ASSERT_FALSE(crashed.empty());
  const std::string journal = ts::ReadFile(dir.Posix("a.bin-journal"));
  const int64_t before = static_cast<int64_t>(f.before.size());

  struct Case {
    const char* label;
    int64_t field;
    int64_t value;
    int64_t journalLength;  // -1: as it is
  };
  const int64_t huge = 1'500'000'000;
  const Case cases[] = {
      {"a tail of 1.5 GB in a journal of that length", pj::kTailSizeAt, huge, pj::kPayloadAt + huge + 2000},
      {"a tail of 1.5 GB in a journal of its own length", pj::kTailSizeAt, huge, -1},
      {"a length before of 2 GiB", pj::kBeforeAt, 0x7FFFFFFF, -1},
      {"the kept parts ending past the archive", pj::kKeptEndAt, before + 5000, -1},
      {"a new part of 1.5 GB", pj::kNewSizeAt, huge, -1},
      {"a chunk of 0 bytes", pj::kChunkAt, 0, -1},
      {"kept parts past the end of the archive moved over it", pj::kEditAt, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string j = journal;
    Store64(&j, c.field, c.value);
    if (c.field == pj::kEditAt) {
      // Kept parts from past the archive's end, moved over all of it: the
      // plan's lengths agree with each other and its "after" with the archive.
      const int64_t longest = 0x7FFFFFFF, tail = Load64(j, pj::kTailSizeAt);
      Store64(&j, pj::kBeforeAt, longest);
      Store64(&j, pj::kKeptEndAt, longest);
      Store64(&j, pj::kOldSizeAt,
              longest + tail + Load64(j, pj::kNewSizeAt) - static_cast<int64_t>(crashed.size()));
      Store64(&j, pj::kAfterAt, static_cast<int64_t>(crashed.size()));
      j.replace(pj::kPrefixCrcAt, 4, 4, '\0');  // nothing in front of offset 0
    }
    // Lengths kept in agreement where the field has a partner, so that only the plan's sense is wrong.
    if (c.field == pj::kTailSizeAt || c.field == pj::kNewSizeAt)
      Store64(&j, pj::kAfterAt, Load64(j, pj::kAfterAt) + c.value - Load64(journal, c.field));
    Reseal(&j);
    ts::WriteFile(dir.Posix("a.bin"), crashed);
    ::unlink(dir.Posix("a.bin-journal").c_str());
    ts::WriteFile(dir.Posix("a.bin-journal"), j);
    ASSERT_EQ(0, chmod(dir.Posix("a.bin-journal").c_str(), 0600));
    if (c.journalLength >= 0) {
      ASSERT_EQ(0, truncate(dir.Posix("a.bin-journal").c_str(), c.journalLength));
    }
    // In a child, so that its peak memory is its own.
    const pid_t pid = fork();
    if (pid == 0) {
      const int32_t status = ZIP_RecoverHeldArchive(dir.Win("a.bin"));
      struct rusage usage;
      getrusage(RUSAGE_SELF, &usage);
      _exit(status == ZIP_ERR_INVALID ? (usage.ru_maxrss < 200 * 1024 ? 0 : 2) : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: not refused, 2: more than 200 MB of memory";
    EXPECT_TRUE(ts::SameBytes(crashed, ts::ReadFile(dir.Posix("a.bin"))));
    EXPECT_TRUE(ts::Exists(dir.Posix("a.bin-journal")));
  }
}

}  // namespace
