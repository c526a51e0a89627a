// The directory reader's layout check, seen through every edit that writes:
// removal, replace and append by adding memory, the entry copy (append and
// replace) and the header rewrite. An archive that disagrees with itself is
// refused by each of them with the refusal's status, a line saying why, and
// the archive (and the copy's source) byte for byte as it was; reading modes
// still list it as far as its bytes allow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"

namespace {

using ts::FixtureArchive;
using ts::Stored;

constexpr int32_t kDate = 1664461858;  // 2022-09-29 14:30:58

enum Edit : unsigned {
  kRemove = 1,
  kReplace = 2,
  kAppend = 4,
  kCopyAppend = 8,
  kCopyReplace = 16,
  kTouch = 32,
};
constexpr unsigned kEveryEdit = kRemove | kReplace | kAppend | kCopyAppend | kCopyReplace | kTouch;
constexpr unsigned kAppends = kAppend | kCopyAppend;

const char* EditName(unsigned edit) {
  switch (edit) {
    case kRemove:
      return "remove";
    case kReplace:
      return "replace by adding";
    case kAppend:
      return "append by adding";
    case kCopyAppend:
      return "copy, append";
    case kCopyReplace:
      return "copy, replace";
    default:
      return "rewrite the headers";
  }
}

// Three stored entries; the first is the one the edits work on.
FixtureArchive Three() {
  FixtureArchive a;
  a.entries = {Stored("alpha.txt", "alpha line\nalpha line\n"), Stored("beta.bin", std::string(300, 'b')),
               Stored("gamma.txt", "gamma\n")};
  a.entries[2].comment = "last";
  return a;
}

// A locator as Info-ZIP writes it in front of the end record of a ZIP64 archive.
std::string Zip64Locator() {
  std::string s("PK\x06\x07", 4);
  s += std::string(4, '\0');                  // disk of the ZIP64 end record
  s += std::string("\x10\0\0\0\0\0\0\0", 8);  // its offset
  s += std::string("\x01\0\0\0", 4);          // disks
  return s;
}

int32_t AddMemory(const std::u16string& zip, const std::u16string& name) {
  const std::string data = "the added content\n";
  return _ZIP_AddFileFromX(zip, reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<int32_t>(data.size()), u"", name, kNoFile, kDate);
}

int32_t Copy(const std::u16string& target, const std::u16string& source, const MoveEntryData& entry,
             const std::u16string& replace) {
  ZipModeArgs args;
  args.EntryData = const_cast<MoveEntryData*>(&entry);
  args.ReplaceFilename = &replace;
  return _ZIP_Common(target, PKZIP_Mode_CopyEntry_File2File, source, 0, args, kNoFile);
}

MoveEntryData Locate(const std::u16string& zip, const std::u16string& name) {
  MoveEntryData d;
  ZipModeArgs args;
  args.EntryData = &d;
  EXPECT_EQ(ZIP_OK, _ZIP_Common(zip, PKZIP_Mode_GetMoveEntryData, name, 0, args, kNoFile));
  return d;
}

class ZipDirectoryEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureArchive s;
    s.entries = {Stored("s.bin", "the source's entry, copied as it is\n")};
    source_ = ts::Put(dir_, "source.zip", ts::BuildZip(s));
    entry_ = Locate(source_, u"s.bin");
  }

  // Runs `edit` on a fresh copy of `bytes`; the status.
  int32_t Run(unsigned edit, const std::string& bytes) {
    const std::u16string zip = ts::Put(dir_, "t.zip", bytes);
    int32_t status = ZIP_NOT_OK;
    switch (edit) {
      case kRemove:
        status = _ZIP_Remove(zip, u"alpha.txt", kNoFile);
        break;
      case kReplace:
        status = AddMemory(zip, u"alpha.txt");
        break;
      case kAppend:
        status = AddMemory(zip, u"new.bin");
        break;
      case kCopyAppend:
        status = Copy(zip, source_, entry_, u"s.bin");
        break;
      case kCopyReplace:
        status = Copy(zip, source_, entry_, u"alpha.txt");
        break;
      default:
        status = _ZIP_ModifyHeader(zip, u"alpha.txt", kDate, 0, 0);
        break;
    }
    // A failed addition leaves its temporary archive for the next one to replace.
    FileDelete(PathTempFolder() + u"t.zip_AddFileTemp");
    return status;
  }

  ts::TempDir dir_;
  std::u16string source_;
  MoveEntryData entry_;
};

TEST_F(ZipDirectoryEdits, ASoundArchiveTakesEveryEdit) {
  const std::string bytes = ts::BuildZip(Three());
  for (unsigned edit = 1; edit <= kTouch; edit <<= 1) {
    EXPECT_EQ(ZIP_OK, Run(edit, bytes)) << EditName(edit);
    EXPECT_EQ("", ts::PythonZipTest(dir_.Posix("t.zip"))) << EditName(edit);
  }
}

// An empty archive behind a stub says its directory starts at 0, as the
// removal of its last entry leaves it: an append puts the entry behind the
// stub, in front of the end record, and the offsets count the stub.
TEST_F(ZipDirectoryEdits, AnEmptyArchiveBehindAStubTakesAnAppendBehindTheStub) {
  FixtureArchive stub;
  stub.prefix = "#!/bin/sh\necho 'unpacks itself'\nexit 0\n";
  stub.cdOffset = 0;
  const std::string bytes = ts::BuildZip(stub);
  for (unsigned edit : {kAppend, kCopyAppend}) {
    SCOPED_TRACE(EditName(edit));
    ASSERT_EQ(ZIP_OK, Run(edit, bytes));
    const std::string after = ts::ReadFile(dir_.Posix("t.zip"));
    EXPECT_EQ(stub.prefix, after.substr(0, stub.prefix.size()));
    EXPECT_EQ(std::string("PK\x03\x04", 4), after.substr(stub.prefix.size(), 4))
        << "the entry follows the stub";
    EXPECT_EQ("", ts::PythonZipTest(dir_.Posix("t.zip")));
  }
}

TEST_F(ZipDirectoryEdits, AnArchiveThatDisagreesWithItselfIsRefusedUntouched) {
  FixtureArchive locator = Three();
  locator.beforeEnd = Zip64Locator();

  FixtureArchive countBelow = Three();
  countBelow.nrOfEntries = countBelow.nrOfTotalEntries = 2;

  FixtureArchive commentPast = Three();
  commentPast.entries[2].commentLength = 4 + 12;  // into the end record

  FixtureArchive gapBeforeEnd = Three();
  gapBeforeEnd.beforeEnd = "bytes between the directory and the end record";

  // Offsets of the local parts: 30 + name + data each.
  const uint32_t second = 30 + 9 + 22, third = second + 30 + 8 + 300;

  FixtureArchive noLocalHeader = Three();
  noLocalHeader.entries[2].localHeaderOffset = third + 1;

  FixtureArchive otherName = Three();
  otherName.entries[2].localName = "gamma.txz";

  FixtureArchive overlap = Three();  // the second entry's data runs into the third's local header
  overlap.entries[1].comprSize = 300 + 8;

  FixtureArchive shared = Three();
  shared.entries[1].name = shared.entries[2].name = "dup.txt";
  shared.entries[2].localHeaderOffset = second;

  FixtureArchive intoDirectory = Three();
  intoDirectory.entries[2].comprSize = 6 + 5;

  FixtureArchive zip64Sizes = Three();
  zip64Sizes.entries[2].uncomprSize = 0xFFFFFFFF;

  const struct {
    const char* label;
    FixtureArchive archive;
    unsigned edits;
    int32_t status;
    const char* line;  // what the refusal's log line says
  } rows[] = {
      {"ZIP64 locator in front of the end record", locator, kEveryEdit, ZIP_ERR_ZIP64,
       "ERROR! ZIP64 File detected - is not supported!"},
      {"end record counting 2 of the 3 headers", countBelow, kEveryEdit, ZIP_ERR_SIGNATURE,
       "ERROR! Wrong signature detected! (CDH)"},
      {"last header's comment running past the directory", commentPast, kEveryEdit, ZIP_ERR_SIGNATURE,
       "ERROR! Wrong signature detected! (CDH)"},
      {"bytes between the directory and the end record", gapBeforeEnd, kEveryEdit, ZIP_ERR_SIGNATURE,
       "ERROR! Wrong signature detected! (CDH)"},
      {"a header naming no local header", noLocalHeader, kEveryEdit, ZIP_ERR_SIGNATURE,
       "ERROR! Wrong signature detected! (LFH)"},
      {"a local name other than the central one", otherName, kEveryEdit, ZIP_ERR_INVALID,
       "ERROR! Different Filenames detected! CDH >gamma.txt< LFH >gamma.txz<"},
      {"an entry's data running into the next local header", overlap, kEveryEdit, ZIP_ERR_INVALID,
       "ERROR! Inconsistent archive layout! Local parts overlap"},
      {"two headers sharing one local header", shared, kEveryEdit, ZIP_ERR_INVALID,
       "ERROR! Inconsistent archive layout! Local parts overlap"},
      {"the last local part running into the directory", intoDirectory, kEveryEdit, ZIP_ERR_INVALID,
       "ERROR! Inconsistent archive layout! Local parts overlap"},
      {"ZIP64 sizes in a header behind the edited one", zip64Sizes, kEveryEdit, ZIP_ERR_ZIP64,
       "ERROR! ZIP64 File detected - is not supported!"},
  };
  const std::string sourceBytes = ts::ReadFile(dir_.Posix("source.zip"));
  for (const auto& row : rows) {
    const std::string bytes = ts::BuildZip(row.archive);
    for (unsigned edit = 1; edit <= kTouch; edit <<= 1) {
      if (!(row.edits & edit)) continue;
      SCOPED_TRACE(std::string(row.label) + ", " + EditName(edit));
      ts::LogTail log;
      EXPECT_EQ(row.status, Run(edit, bytes));
      EXPECT_TRUE(bytes == ts::ReadFile(dir_.Posix("t.zip"))) << "the archive changed";
      EXPECT_TRUE(log.Contains(row.line)) << row.line;
    }
  }
  EXPECT_TRUE(sourceBytes == ts::ReadFile(dir_.Posix("source.zip")));
}

// The copy reads its source as closely as it reads the target: what would
// carry the source's damage (or bytes that are not the entry) into the
// target is refused before the target is touched.
TEST_F(ZipDirectoryEdits, TheSourceOfACopyIsCheckedFirst) {
  FixtureArchive commentPast;
  commentPast.entries = {Stored("s.bin", "the source's entry\n")};
  commentPast.entries[0].comment = "c";
  commentPast.entries[0].commentLength = 1 + 20;  // into the end record
  const std::u16string pastSource = ts::Put(dir_, "past.zip", ts::BuildZip(commentPast));
  const MoveEntryData past = Locate(pastSource, u"s.bin");

  FixtureArchive locator;
  locator.entries = {Stored("s.bin", "the source's entry\n")};
  locator.beforeEnd = Zip64Locator();
  const std::u16string locatorSource = ts::Put(dir_, "locator.zip", ts::BuildZip(locator));
  const MoveEntryData behindLocator = Locate(locatorSource, u"s.bin");

  MoveEntryData longer = entry_;
  longer.LFHSize += 10;  // into the source's directory
  MoveEntryData shifted = entry_;
  shifted.CDHOffset += 2;  // not where a header starts

  const struct {
    const char* label;
    std::u16string source;
    MoveEntryData entry;
    int32_t status;
    const char* line;
  } rows[] = {
      {"the entry's header running past the source's directory", pastSource, past, ZIP_ERR_SIGNATURE,
       "ERROR! Wrong signature detected! (CDH) source"},
      {"a local range running into the source's directory", source_, longer, ZIP_ERR_INVALID,
       "ERROR! Inconsistent source layout! Local parts overlap"},
      {"a header offset that is not one of the source's headers", source_, shifted, ZIP_ERR_SIGNATURE,
       "ERROR! Wrong signature detected! (CDH) source"},
      {"a source with a ZIP64 locator", locatorSource, behindLocator, ZIP_ERR_ZIP64,
       "ERROR! ZIP64 File detected - is not supported! (source)"},
  };
  const std::string target = ts::BuildZip(Three());
  for (const auto& row : rows) {
    for (const std::u16string replace : {u"s.bin", u"alpha.txt"}) {
      SCOPED_TRACE(std::string(row.label) + ", replacing " + TextToUtf8(replace));
      const std::u16string zip = ts::Put(dir_, "t.zip", target);
      ts::LogTail log;
      EXPECT_EQ(row.status, Copy(zip, row.source, row.entry, replace));
      EXPECT_TRUE(target == ts::ReadFile(dir_.Posix("t.zip"))) << "the target changed";
      EXPECT_TRUE(log.Contains(row.line)) << row.line;
    }
  }
}

// Only the edits are strict: checking and listing read what the 32-bit
// fields say, also in front of a ZIP64 locator.
TEST_F(ZipDirectoryEdits, ReadingModesStayLenient) {
  FixtureArchive locator = Three();
  locator.beforeEnd = Zip64Locator();
  const std::u16string zip = ts::Put(dir_, "locator.zip", ts::BuildZip(locator));
  EXPECT_EQ(ZIP_OK, _ZIP_Common(zip, PKZIP_Mode_CheckArchive, u"", 0, ZipModeArgs{}, kNoFile));
  std::vector<EntryInfo> list;
  ZipModeArgs args;
  args.EntryList = &list;
  EXPECT_EQ(ZIP_OK, _ZIP_Common(zip, PKZIP_Mode_GetEntryList, u"", 0, args, kNoFile));
  EXPECT_EQ(3u, list.size());
  EXPECT_EQ(ZIP_OK, _ZIP_Common(zip, PKZIP_Mode_CheckEntry, u"gamma.txt", 0, ZipModeArgs{}, kNoFile));
}

}  // namespace
