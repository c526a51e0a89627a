// The journal under every edit plan that moves bytes: every mutation of the
// edit in turn is the last one (its write torn, or whole), as if the process
// died right after it (the file layer's stop seam, in this process); then a
// recovery runs, and the file must be byte for byte the file before the edit
// or the file after it, with no journal left. The "archive" here is plain
// bytes: the plan knows nothing of ZIP.
//
// Also: a journal that is not ours, or not this archive's, is left alone.
// Real process deaths, links and modes, and the memory a hostile plan may
// take: zip_journal_posix_test.cc.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "modules/common_log/common_log.h"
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

class JournalStop : public ::testing::TestWithParam<PlanCase> {
 protected:
  void SetUp() override {
    CMLOG_SetLogLevel(-1, u"packer_zip");
    ZIP_SetEditChunkForTest(kChunk);
  }
  void TearDown() override { ZIP_SetEditChunkForTest(0); }
};

TEST_P(JournalStop, EveryStopPointRecoversToBeforeOrAfter) {
  const PlanCase& c = GetParam();
  ts::TempDir dir;
  const Files f = Make(dir, c);
  const std::string path = dir.Posix("a.bin");
  const std::string journal = path + "-journal";
  for (const bool torn : {false, true}) {
    int befores = 0, afters = 0;
    int64_t k = 1;
    for (;; ++k) {
      SCOPED_TRACE(std::string(c.label) + (torn ? ", torn" : "") + ": stop at mutation " + std::to_string(k));
      ts::WriteFile(path, f.before);
      int32_t status = ZIP_NOT_OK;
      if (!zj::EditStoppedAt(dir, f.edit, k, torn, &status)) {
        // Fewer mutations than k: the edit ran to its end.
        EXPECT_EQ(ZIP_OK, status);
        EXPECT_TRUE(ts::SameBytes(f.after, ts::ReadFile(path)));
        EXPECT_FALSE(ts::Exists(journal));
        break;
      }
      ASSERT_NE(ZIP_OK, status) << "an edit stopped midway reports success";
      zj::ExpectRecovered(dir, f, &befores, &afters);
      if (HasFatalFailure()) return;
      ASSERT_LT(k, 10000) << "the edit never ends";
    }
    std::printf("%s%s: %lld stop points, %d recovered to before, %d to after\n", c.label,
                torn ? " (torn)" : "", static_cast<long long>(k - 1), befores, afters);
    EXPECT_GT(k, 3) << "too few mutations to have tested anything";
    EXPECT_GT(afters, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Plans, JournalStop, ::testing::ValuesIn(kPlans), zj::PlanName);

class JournalGuard : public ::testing::Test {
 protected:
  void SetUp() override { CMLOG_SetLogLevel(-1, u"packer_zip"); }
};

// The first stop point after which the archive `name` (a.bin or a name of
// it) is no longer what it was; the journal is left where the edit put it.
std::string StopMidEdit(const ts::TempDir& dir, const Files& f, const std::string& name) {
  std::string stopped;
  for (int64_t k = 1; stopped.empty() || stopped == f.before; ++k) {
    ts::WriteFile(dir.Posix("a.bin"), f.before);
    FileDelete(dir.Win("a.bin-journal"));
    int32_t status = ZIP_NOT_OK;
    if (!zj::EditStoppedAt(dir, f.edit, k, false, &status, name)) {
      ADD_FAILURE() << "the edit of " << name << " ended with " << status << " before mutation " << k;
      return "";
    }
    stopped = ts::ReadFile(dir.Posix("a.bin"));
  }
  return stopped;
}

// A journal left by an edit that died, then met by another file of the
// archive's name or spoilt (links and modes: zip_journal_posix_test.cc).
TEST_F(JournalGuard, AJournalThatIsNotThisArchivesIsLeftAlone) {
  ts::TempDir dir;
  ZIP_SetEditChunkForTest(kChunk);
  const Files f = Make(dir, kPlans[0]);
  const std::string crashed = StopMidEdit(dir, f, "a.bin");
  ZIP_SetEditChunkForTest(0);
  ASSERT_FALSE(crashed.empty());
  const std::string journal = ts::ReadFile(dir.Posix("a.bin-journal"));
  // Put back as it was left, the journal completes the edit: the refusals
  // below are the spoiling's.
  zj::PutPrivate(dir, "a.bin-journal", journal);
  ASSERT_EQ(ZIP_OK, ZIP_RecoverHeldArchive(dir.Win("a.bin")));
  EXPECT_TRUE(ts::SameBytes(f.after, ts::ReadFile(dir.Posix("a.bin"))));

  struct Case {
    const char* label;
    void (*spoil)(const ts::TempDir& dir, const std::string& journal);
  };
  const Case cases[] = {
      {"a header changed after it was written",
       [](const ts::TempDir& d, const std::string& j) {
         std::string spoilt = j;
         spoilt[40] ^= 1;  // the length after, with the header checksum left as it was
         zj::PutPrivate(d, "a.bin-journal", spoilt);
       }},
      // Last: the archive is another file from here on.
      {"another file of the same bytes",
       [](const ts::TempDir& d, const std::string&) {
         // Made while the old one still exists, so it cannot get the old file number.
         ts::WriteFile(d.Posix("a.bin.new"), ts::ReadFile(d.Posix("a.bin")));
         std::filesystem::rename(d.Posix("a.bin.new"), d.Posix("a.bin"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ts::WriteFile(dir.Posix("a.bin"), crashed);
    zj::PutPrivate(dir, "a.bin-journal", journal);
    c.spoil(dir, journal);
    const std::string archive = ts::ReadFile(dir.Posix("a.bin"));
    ZipRecovery report;
    EXPECT_EQ(ZIP_ERR_INVALID, ZIP_RecoverHeldArchive(dir.Win("a.bin"), &report));
    EXPECT_EQ(ZipRecoveryOutcome::kLeftAlone, report.Outcome);
    EXPECT_TRUE(ts::SameBytes(archive, ts::ReadFile(dir.Posix("a.bin"))));
    EXPECT_TRUE(ts::Exists(dir.Posix("a.bin-journal")));
  }
}

TEST_F(JournalGuard, AnEditWhoseJournalCannotBeMadeLeavesTheArchiveUntouched) {
  ts::TempDir dir;
  const Files f = Make(dir, kPlans[0]);
  ts::WriteFile(dir.Posix("a.bin"), f.before);
  ts::WriteFile(dir.Posix("a.bin-journal"), "someone else's");
  const FileHandle file = FileOpenExistingReadWrite(dir.Win("a.bin"), kShareRead | kShareWrite | kShareDelete);
  EXPECT_EQ(ZIP_ERR_WRITE_FILE, ZIP_ApplyEdit(dir.Win("a.bin"), file, f.edit));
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
  const FileHandle file = FileOpenExistingReadWrite(dir.Win("a.bin"), kShareRead | kShareWrite | kShareDelete);
  // The journal's header page, tail and copy of the new part, and a little more.
  ZIP_SetEditChunkForTest(kChunk);
  FileSetWriteFaultForTest(4096 + grow.tailSize + grow.newSize + 200);
  CMLOG_SetLogLevel(0, u"packer_zip");
  ts::LogTail log;
  EXPECT_EQ(ZIP_ERR_WRITE_FILE, ZIP_ApplyEdit(dir.Win("a.bin"), file, f.edit));
  FileSetWriteFaultForTest(-1);
  ZIP_SetEditChunkForTest(0);
  FileClose(file);
  EXPECT_TRUE(ts::SameBytes(f.before, ts::ReadFile(dir.Posix("a.bin"))));
  EXPECT_FALSE(ts::Exists(dir.Posix("a.bin-journal")));
  EXPECT_TRUE(log.Contains("Couldn't reserve >36000< bytes")) << ::testing::PrintToString(log.Lines());
}

// An edit through another name of the archive leaves the journal under the
// archive's own name, where a call on that name finds it (names through
// links: zip_journal_posix_test.cc).
TEST_F(JournalGuard, TheJournalIsNamedAfterTheArchiveItself) {
  ts::TempDir dir;
  ZIP_SetEditChunkForTest(kChunk);
  const Files f = Make(dir, kPlans[1]);
  ts::WriteFile(dir.Posix("a.bin"), f.before);
  ts::MakeFolder(dir.Posix("sub"));
  for (const std::string name : {"sub/../a.bin", "sub/./../a.bin"}) {
    SCOPED_TRACE(name);
    const std::string crashed = StopMidEdit(dir, f, name);
    ASSERT_FALSE(crashed.empty());
    EXPECT_FALSE(ts::Exists(dir.Posix("sub/a.bin-journal")));
    EXPECT_TRUE(ts::Exists(dir.Posix("a.bin-journal")));
    EXPECT_EQ(ZIP_JournalPath(dir.Win(name)), ZIP_JournalPath(dir.Win("a.bin")));
    ASSERT_EQ(ZIP_OK, ZIP_RecoverHeldArchive(dir.Win("a.bin")));
    EXPECT_TRUE(ts::SameBytes(f.after, ts::ReadFile(dir.Posix("a.bin"))));
    EXPECT_FALSE(ts::Exists(dir.Posix("a.bin-journal")));
  }
  ZIP_SetEditChunkForTest(0);
}

// An archive of two names could not be found again from the other one: the
// edit is refused before anything is written, saying why.
TEST_F(JournalGuard, AnArchiveWithHardLinksIsNotEdited) {
  ts::TempDir dir;
  const Files f = Make(dir, kPlans[0]);
  ts::WriteFile(dir.Posix("a.bin"), f.before);
  std::filesystem::create_hard_link(dir.Posix("a.bin"), dir.Posix("b.bin"));
  CMLOG_SetLogLevel(0, u"packer_zip");
  ts::LogTail log;
  ZIP_ClearLastFailure();
  const FileHandle file = FileOpenExistingReadWrite(dir.Win("b.bin"), kShareRead | kShareWrite | kShareDelete);
  EXPECT_EQ(ZIP_ERR_WRITE_FILE, ZIP_ApplyEdit(dir.Win("b.bin"), file, f.edit));
  EXPECT_EQ(ZIP_ERR_WRITE_FILE, ZIP_ApplyPatches(dir.Win("b.bin"), file, {{10, "xy"}}));
  FileClose(file);
  EXPECT_TRUE(ts::SameBytes(f.before, ts::ReadFile(dir.Posix("a.bin"))));
  EXPECT_FALSE(ts::Exists(dir.Posix("a.bin-journal")));
  EXPECT_FALSE(ts::Exists(dir.Posix("b.bin-journal")));
  EXPECT_TRUE(log.Contains("has >2< names (hard links)")) << ::testing::PrintToString(log.Lines());
  EXPECT_NE(std::string::npos, TextToUtf8(ZIP_LastFailure().What).find("more than one name"));
}

// A file of the journal's name that does not carry the journal's magic is
// the user's: no call removes it, and no edit is made beside it.
TEST_F(JournalGuard, AFileThatIsNotAJournalIsLeftAloneAndNamed) {
  ts::TempDir dir;
  const Files f = Make(dir, kPlans[0]);
  const std::string notes = std::string(8, '\0') + "twenty-one bytes of notes";
  // Private as a journal is, or not.
  for (const bool private_ : {true, false}) {
    SCOPED_TRACE(private_ ? "private" : "not private");
    ts::WriteFile(dir.Posix("a.bin"), f.before);
    FileDelete(dir.Win("a.bin-journal"));
    if (private_)
      zj::PutPrivate(dir, "a.bin-journal", notes);
    else
      ts::WriteFile(dir.Posix("a.bin-journal"), notes);
    ZipRecovery report;
    ZIP_ClearLastFailure();
    EXPECT_EQ(ZIP_ERR_INVALID, ZIP_RecoverHeldArchive(dir.Win("a.bin"), &report));
    EXPECT_EQ(ZipRecoveryOutcome::kLeftAlone, report.Outcome);
    EXPECT_NE(std::string::npos, TextToUtf8(report.Reason).find("a.bin-journal"));
    EXPECT_EQ(dir.Win("a.bin-journal"), ZIP_LastFailure().File);
    const FileHandle file = FileOpenExistingReadWrite(dir.Win("a.bin"), kShareRead | kShareWrite | kShareDelete);
    EXPECT_EQ(ZIP_ERR_WRITE_FILE, ZIP_ApplyEdit(dir.Win("a.bin"), file, f.edit));
    FileClose(file);
    EXPECT_EQ(notes, ts::ReadFile(dir.Posix("a.bin-journal")));
    EXPECT_TRUE(ts::SameBytes(f.before, ts::ReadFile(dir.Posix("a.bin"))));
  }
}

// A name too long for "-journal" behind it: the journal's name is shortened
// by the fixed rule, and the recovery finds it by the same rule.
TEST_F(JournalGuard, ALongNameGetsAShortenedJournalThatTheRecoveryFinds) {
  ts::TempDir dir;
  ZIP_SetEditChunkForTest(kChunk);
  const Files f = Make(dir, kPlans[1]);
  const std::string name = std::string(246, 'n') + "\xc3\xa9.zip";  // 250 bytes, a two-byte letter at the cut
  const std::string other = std::string(246, 'n') + "\xc3\xa9.zap";
  ts::WriteFile(dir.Posix(name), f.before);
  const std::u16string journal = ZIP_JournalPath(dir.Win(name));
  const std::string journalName = TextToNameBytes(PathFilePart(journal));
  EXPECT_LE(journalName.size(), 255u);
  EXPECT_TRUE(journalName.ends_with("-journal"));
  EXPECT_TRUE(journalName.starts_with(std::string(200, 'n')));
  EXPECT_TRUE(TextIsWellFormedUtf8(journalName));
  EXPECT_EQ(journal, ZIP_JournalPath(dir.Win(name)));
  EXPECT_NE(journal, ZIP_JournalPath(dir.Win(other)));
  // A short name keeps the plain rule.
  EXPECT_EQ(dir.Win("a.bin") + u"-journal", ZIP_JournalPath(dir.Win("a.bin")));

  std::string crashed;
  const std::string journalPosix = PathToPosix(journal);
  for (int64_t k = 1; crashed.empty() || crashed == f.before; ++k) {
    ts::WriteFile(dir.Posix(name), f.before);
    FileDelete(journal);
    int32_t status = ZIP_NOT_OK;
    ASSERT_TRUE(zj::EditStoppedAt(dir, f.edit, k, false, &status, name))
        << "ended at mutation " << k << " with " << status << ", archive of " << ts::SizeOf(dir.Posix(name)) << " bytes";
    crashed = ts::ReadFile(dir.Posix(name));
  }
  EXPECT_TRUE(ts::Exists(journalPosix));
  ASSERT_EQ(ZIP_OK, ZIP_RecoverHeldArchive(dir.Win(name)));
  EXPECT_TRUE(ts::SameBytes(f.after, ts::ReadFile(dir.Posix(name))));
  ts::WriteFile(dir.Posix(name), f.before);
  const FileHandle file = FileOpenExistingReadWrite(dir.Win(name), kShareRead | kShareWrite | kShareDelete);
  EXPECT_EQ(ZIP_OK, ZIP_ApplyEdit(dir.Win(name), file, f.edit));
  FileClose(file);
  EXPECT_TRUE(ts::SameBytes(f.after, ts::ReadFile(dir.Posix(name))));
  ZIP_SetEditChunkForTest(0);
}

}  // namespace
