// Entry removal on the corpus: the first, a middle and the last entry of
// every usable archive, and the only one; each result is measured against an
// independent view of the archive and given to the outside readers.
#include <fstream>
#include <set>
#include <string>

#include "modules/packer_zip/packer_zip.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

// The module takes UTF-16 paths, while the corpus and the file helpers work with POSIX ones.
std::u16string Win(const std::string& posix) { return PathFromPosix(posix); }

// Removes `victim` from a copy of `original` and checks everything that must
// and must not have changed.
void CheckRemoval(const std::string& label, const std::string& path, size_t victim) {
  SCOPED_TRACE(label);
  const std::string before = ts::ReadFile(path);
  // Both lists are indexed by `victim`, so they must run in the same order: the part supplies the
  // local extent, the central entry the header size and flags.
  const auto parts = zt::Parts(before);
  const auto central = ts::ParseCentralDirectory(before);
  const zt::EndRecord end = zt::ReadEnd(before);
  // Asked before the edit, because the closing check measures the readers against what they said
  // about the untouched archive.
  const zt::ReaderVerdicts verdicts = zt::OutsideReaders(path);
  // A rewrite through a temporary file and a rename would change the inode; an edit in place keeps
  // it.
  const uint64_t inode = zt::Inode(path);
  const zt::Part& gone = parts[victim];
  const int64_t cdhSize = central[victim].cdhSize;

  // Fatal on failure, as the size and offset checks below assume that the entry is gone.
  ASSERT_EQ(ZIP_OK, _ZIP_Remove(Win(path), zt::ModuleName(gone.name, central[victim].flags), kNoFile));

  const std::string after = ts::ReadFile(path);
  EXPECT_EQ(inode, zt::Inode(path)) << "edited in place";
  // An entry occupies two places, its local part and its header in the central directory, and the
  // file must shrink by exactly both.
  EXPECT_EQ(static_cast<int64_t>(before.size()) - gone.localExtent - cdhSize,
            static_cast<int64_t>(after.size()));
  const zt::EndRecord now = zt::ReadEnd(after);
  EXPECT_EQ(end.entries - 1, now.entries);
  EXPECT_EQ(end.totalEntries - 1, now.totalEntries);
  EXPECT_EQ(end.cdSize - cdhSize, now.cdSize);
  // Only the local part lies ahead of the directory, so the directory's start moves by that extent
  // alone; the removed header shows up in cdSize instead.
  EXPECT_EQ(end.cdOffset - gone.localExtent, now.cdOffset);
  EXPECT_EQ(end.comment, now.comment);

  const auto left = zt::Parts(after);
  // Fatal because the loop below indexes `left` without a bounds check.
  ASSERT_EQ(parts.size() - 1, left.size());
  // `i` walks the old entries and `j` the remaining ones; `j` stands still at the victim, so the
  // survivors must also have kept their order.
  for (size_t i = 0, j = 0; i < parts.size(); ++i) {
    if (i == victim) continue;
    const zt::Part& was = parts[i];
    const zt::Part& is = left[j++];
    SCOPED_TRACE(was.name);
    EXPECT_EQ(was.name, is.name);
    EXPECT_TRUE(was.local == is.local) << "local part unchanged";
    // The header is compared without its local offset, the one field that may change; that one is
    // checked separately below.
    EXPECT_TRUE(was.centralNoOffset == is.centralNoOffset) << "central header unchanged";
    // Decided by position in the file, not by index, since the directory need not list entries in
    // file order. With parts of 100 bytes at 0, 100 and 200, removing the middle one moves the
    // last to 100 and leaves the first at 0.
    const int64_t shift = was.localOffset > gone.localOffset ? gone.localExtent : 0;
    EXPECT_EQ(was.localOffset - shift, is.localOffset);
  }
  zt::ExpectReadersStillAccept(verdicts, path);
}

TEST(ZipRemove, FirstMiddleAndLastEntryOfEveryUsableArchive) {
  ts::TempDir dir;
  int checked = 0;
  for (const auto& c : ts::MakeZipCorpus(dir)) {
    // Empty archives have to be skipped here, or entries - 1 below would wrap to a huge index.
    if (c.checkStatus != ZIP_OK || c.entryStatus != ZIP_OK || c.entries == 0) continue;
    // The set folds equal positions: 5 entries give 0, 2 and 4, two give 0 and 1, and a single one
    // gives just 0.
    std::set<size_t> victims = {0, static_cast<size_t>(c.entries) / 2, static_cast<size_t>(c.entries) - 1};
    for (size_t v : victims) {
      const std::string copy = dir.Posix(c.name + "-" + std::to_string(v) + ".zip");
      // Every victim gets its own copy, so no removal sees the result of an earlier one.
      ts::WriteFile(copy, ts::ReadFile(c.path));
      CheckRemoval(c.name + " entry " + std::to_string(v), copy, v);
      ++checked;
    }
  }
  // Guards against an idle pass: if the filter skipped too much of the corpus, the loop would
  // report success with little checked.
  EXPECT_GE(checked, 25);
}

TEST(ZipRemove, OnlyEntryLeavesTheBareEndRecord) {
  ts::TempDir dir;
  ts::FixtureArchive a;
  ts::FixtureEntry e;
  e.name = "only.txt";
  e.data = "the one and only\n";
  // A data descriptor follows the entry's data and belongs to its local extent. If it were left
  // behind, the file would be longer than the 22 bytes expected below.
  e.descriptor = ts::Descriptor::kSigned;
  a.entries.push_back(e);
  ts::WriteFile(dir.Posix("only.zip"), ts::BuildZip(a));
  CheckRemoval("only entry", dir.Posix("only.zip"), 0);
  const std::string after = ts::ReadFile(dir.Posix("only.zip"));
  // 22 bytes is the fixed size of an end record without a comment, so nothing else is left.
  EXPECT_EQ(22u, after.size());
  const zt::EndRecord end = zt::ReadEnd(after);
  EXPECT_EQ(0, end.entries);
  EXPECT_EQ(0, end.cdSize);
  EXPECT_EQ(0, end.cdOffset);
}

// The archive comment belongs to the end record: an emptied archive keeps
// it whole (its length and its bytes), whichever removal emptied it, and
// readers take the result.
TEST(ZipRemove, OnlyEntryOfAnArchiveWithACommentKeepsTheComment) {
  struct Way {
    const char* label;
    int32_t (*remove)(const std::u16string& zip);
  };
  const Way ways[] = {
      {"_ZIP_Remove", [](const std::u16string& zip) { return _ZIP_Remove(zip, u"only.txt", kNoFile); }},
      {"ZIP_RemoveEntries64",
       [](const std::u16string& zip) { return ZIP_RemoveEntries64(zip, {u"only.txt"}); }},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.label);
    ts::TempDir dir;
    ts::FixtureArchive a;
    a.entries.push_back(ts::Stored("only.txt", "the one and only\n"));
    a.comment = "made for the test";
    ts::WriteFile(dir.Posix("only.zip"), ts::BuildZip(a));
    ASSERT_EQ(ZIP_OK, w.remove(dir.Win("only.zip")));
    const std::string after = ts::ReadFile(dir.Posix("only.zip"));
    EXPECT_EQ(22u + a.comment.size(), after.size());
    EXPECT_EQ(a.comment, after.substr(22));
    const ts::CommandResult py = ts::Run(
        "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()), "
        "z.comment.decode())\" " +
        ts::Quote(dir.Posix("only.zip")));
    EXPECT_EQ("0 made for the test\n", py.out);
  }
}

// The archive stores a/b.txt, the caller asks with a backslash and in capitals, and the entry must
// still be found. The other entry keeps its stored spelling.
TEST(ZipRemove, NameIsMatchedWithSlashesAndWithoutCase) {
  ts::TempDir dir;
  ts::FixtureArchive a;
  for (const char* n : {"a/b.txt", "c.txt"}) {
    ts::FixtureEntry e;
    e.name = n;
    e.data = std::string(n) + " data";
    a.entries.push_back(e);
  }
  ts::WriteFile(dir.Posix("a.zip"), ts::BuildZip(a));
  EXPECT_EQ(ZIP_OK, _ZIP_Remove(dir.Win("a.zip"), u"A\\B.TXT", kNoFile));
  const auto left = ts::ParseCentralDirectory(ts::ReadFile(dir.Posix("a.zip")));
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ("c.txt", left[0].name);
}

TEST(ZipRemove, ThroughACallersHandleWhichStaysOpen) {
  ts::TempDir dir;
  ts::FixtureArchive a;
  for (const char* n : {"one", "two", "three"}) {
    ts::FixtureEntry e;
    e.name = n;
    e.data = std::string(n) + " payload";
    a.entries.push_back(e);
  }
  ts::WriteFile(dir.Posix("h.zip"), ts::BuildZip(a));
  const FileHandle h = FileOpenReadWrite(dir.Win("h.zip"), kShareRead | kShareWrite | kShareDelete);
  ASSERT_TRUE(FileIsOpen(h));
  EXPECT_EQ(ZIP_OK, _ZIP_Remove(dir.Win("h.zip"), u"two", h));
  EXPECT_TRUE(FileIsOpen(h));
  EXPECT_EQ(ts::SizeOf(dir.Posix("h.zip")), FileLength(h));
  EXPECT_EQ(ZIP_OK, _ZIP_Remove(dir.Win("h.zip"), u"one", h));
  FileClose(h);
  EXPECT_EQ("three payload", zt::PythonRead(dir.Posix("h.zip"), "three"));
}

// Every refusal leaves the file exactly as it was.
TEST(ZipRemove, RefusalsLeaveTheArchiveUnchanged) {
  // Status, location and message together show which step refused: the search for the end record,
  // then the disk check, then the lookup of the entry. The lookup passes its own status on, so the
  // same message comes with ENTRY_NOT_FOUND or with ZIP64. An entry count that does not match is
  // treated like an archive on several disks.
  ts::TempDir dir;
  const auto corpus = ts::MakeZipCorpus(dir);
  struct Case {
    const char* archive;
    const char16_t* entry;
    int32_t status;
    const char* location;
    const char* message;
  };
  const Case cases[] = {
      {"python", u"no such entry.txt", ZIP_ERR_ENTRY_NOT_FOUND, "_ZIP_Remove (1684)",
       "ERROR! couldn't get data for to-be-removed entry >no such entry.txt<"},
      {"hand-multidisk", u"part.txt", ZIP_ERR_MULTI_FILE, "_ZIP_Remove (1675)",
       "ERROR! Currently only ZIP archives with 1 disk are supported!"},
      {"hand-count-mismatch", u"one", ZIP_ERR_MULTI_FILE, "_ZIP_Remove (1675)",
       "ERROR! Currently only ZIP archives with 1 disk are supported!"},
      {"hand-no-end-record", u"orphan.txt", ZIP_ERR_INVALID, "_ZIP_Remove (1661)",
       "ERROR! No EndOfDirectory signature found >-1< - Not a zip file?"},
      {"hand-zip64-size", u"small.txt", ZIP_ERR_ZIP64, "_ZIP_Remove (1684)",
       "ERROR! couldn't get data for to-be-removed entry >small.txt<"},
      {"hand-empty", u"anything", ZIP_ERR_ENTRY_NOT_FOUND, "_ZIP_Remove (1684)",
       "ERROR! couldn't get data for to-be-removed entry >anything<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    std::string path;
    for (const auto& a : corpus)
      if (a.name == c.archive) path = a.path;
    // A misspelt corpus name would otherwise run the case on an empty path.
    ASSERT_FALSE(path.empty());
    const std::string before = ts::ReadFile(path);
    ts::LogTail log;
    EXPECT_EQ(c.status, _ZIP_Remove(Win(path), c.entry, kNoFile));
    EXPECT_TRUE(before == ts::ReadFile(path));
    EXPECT_TRUE(ts::ZipLogHas(log, 3, c.location, c.message)) << c.message;
  }
}

// Without a handle the module opens the archive itself and must not create it by doing so. A
// handle value that is not open gives the same status but is refused at another point, as the log
// location shows.
TEST(ZipRemove, MissingArchiveIsNotCreated) {
  ts::TempDir dir;
  ts::LogTail log;
  EXPECT_EQ(ZIP_ERR_READ_FILE, _ZIP_Remove(dir.Win("missing.zip"), u"x", kNoFile));
  EXPECT_FALSE(ts::Exists(dir.Posix("missing.zip")));
  EXPECT_TRUE(
      ts::ZipLogHas(log, 3, "_ZIP_Remove (1642)",
                    "ERROR! opening file >" + TextToUtf8(dir.Win("missing.zip")) + "< for write access"));
  EXPECT_EQ(ZIP_ERR_READ_FILE, _ZIP_Remove(dir.Win("missing.zip"), u"x", 987654));
  EXPECT_TRUE(ts::ZipLogHas(log, 3, "_ZIP_Remove (1651)", "ERROR! PreFileHdl is not valid!!"));
}

TEST(ZipRemove, ArchiveOf2GiBIsRefusedBeforeAnyCut) {
  ts::TempDir dir;
  ts::FixtureArchive a;
  ts::FixtureEntry e;
  e.name = "x";
  e.data = "x";
  a.entries.push_back(e);
  const std::string small = ts::BuildZip(a);
  const std::string path = dir.Posix("big.zip");
  {
    // Sparse: the end record sits at the end of 2 GiB of holes.
    std::ofstream out(path, std::ios::binary);
    out << small;
    // The second copy ends exactly at 2^31 bytes, the smallest size to be refused. Seeking past
    // the end leaves a hole, so hardly any disk space is used where the file system supports
    // sparse files.
    out.seekp((int64_t{1} << 31) - static_cast<int64_t>(small.size()));
    out << small;
  }
  ts::LogTail log;
  EXPECT_EQ(ZIP_ERR_INVALID, _ZIP_Remove(dir.Win("big.zip"), u"x", kNoFile));
  // The size must be untouched, which shows that the refusal came before the file was shortened.
  EXPECT_EQ(int64_t{1} << 31, ts::SizeOf(path));
  EXPECT_TRUE(ts::ZipLogHas(log, 3, "_ZIP_Remove (1655)",
                            "ERROR! Archives of 2 GiB or more are not supported! Size >2147483648<"));
}

}  // namespace
