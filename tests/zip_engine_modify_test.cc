// The edit engine's writing side: the header rewrite of mode 6, the handle
// rules, the refusal of archives of 2 GiB or more, and the hand-over of mode 5
// to the entry copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/zip_corpus.h"

namespace {

using ts::Descriptor;
using ts::FixtureArchive;
using ts::FixtureEntry;
using ts::Put;
using ts::Stored;

// Passes 0 after the name, with which SECOND.TXT still finds second.txt. A date or UTF-8 value of
// -1 leaves that field alone, so a test can change one without the other.
int32_t Modify(const std::u16string& zip, const std::u16string& name, int32_t date, int32_t utf8,
               FileHandle pre = kNoFile) {
  ZipModeArgs args;
  args.FileDateTime = date;
  args.UTF8 = utf8;
  return _ZIP_Common(zip, PKZIP_Mode_ModifyHeader, name, 0, args, pre);
}


// Byte offsets of the fixed parts of entry i of an archive.
struct Headers {
  size_t lfh, cdh;
};
// The rewrite keeps the archive's length and layout, so offsets taken before it remain good
// afterwards. An index past the last entry throws from at() and fails the test.
Headers HeadersOf(const std::string& bytes, size_t i) {
  const auto raw = ts::ParseCentralDirectory(bytes);
  return {static_cast<size_t>(raw.at(i).localHeaderOffset), static_cast<size_t>(raw.at(i).cdhOffset)};
}

TEST(ZipEngineModify, DateRewriteInBothHeaders) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("first.txt", "1"), Stored("second.txt", "2")};
  a.entries[1].dosDate = static_cast<uint16_t>((42 << 9) | (9 << 5) | 29);  // 2022-09-29
  a.entries[1].dosTime = static_cast<uint16_t>((14 << 11) | (30 << 5) | 29);
  const std::string before = ts::BuildZip(a);
  const std::u16string zip = Put(dir, "dates.zip", before);
  const Headers h = HeadersOf(before, 1);

  const struct {
    const char* label;
    int32_t date;
    uint16_t dosDate, dosTime;
    const char* newText;
  } rows[] = {
      {"1979 becomes 1980-01-01", ZIP_MakeDate(1979, 5, 1, 8, 0, 0), 0x21, 0, "01.01.1980 - 00:00:00"},
      {"odd second rounded down", ZIP_MakeDate(2031, 7, 4, 9, 8, 7),
       static_cast<uint16_t>((51 << 9) | (7 << 5) | 4), static_cast<uint16_t>((9 << 11) | (8 << 5) | 3),
       "04.07.2031 - 09:08:06"},
  };
  const char* current = "29.09.2022 - 14:30:58";
  for (const auto& row : rows) {
    ts::LogTail tail;
    ASSERT_EQ(ZIP_OK, Modify(zip, u"SECOND.TXT", row.date, -1)) << row.label;
    const std::string after = ts::ReadFile(dir.Posix("dates.zip"));
    EXPECT_EQ(row.dosTime, ts::Le16(after, h.lfh + 10)) << row.label;
    EXPECT_EQ(row.dosDate, ts::Le16(after, h.lfh + 12)) << row.label;
    EXPECT_EQ(row.dosTime, ts::Le16(after, h.cdh + 12)) << row.label;
    EXPECT_EQ(row.dosDate, ts::Le16(after, h.cdh + 14)) << row.label;
    EXPECT_TRUE(
        ts::ZipLogHas(tail, 4, "_ZIP_Common (1259)",
                      std::string("Mode ModifyHeader\\ChangeDateTime - current Time >") + current + "<"))
        << row.label;
    EXPECT_TRUE(
        ts::ZipLogHas(tail, 4, "_ZIP_Common (1263)",
                      std::string("Mode ModifyHeader\\ChangeDateTime - NEW Time >") + row.newText + "<"))
        << row.label;
    current = row.newText;
    // The first entry is untouched.
    EXPECT_EQ(before.substr(0, h.lfh), after.substr(0, h.lfh)) << row.label;
  }

  // -1 keeps the date and writes no date lines.
  ts::LogTail tail;
  const std::string kept = ts::ReadFile(dir.Posix("dates.zip"));
  ASSERT_EQ(ZIP_OK, Modify(zip, u"second.txt", -1, -1));
  EXPECT_EQ(kept, ts::ReadFile(dir.Posix("dates.zip")));
  EXPECT_FALSE(tail.Contains("_ZIP_Common (1259)"));
}

TEST(ZipEngineModify, Utf8FlagRules) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("name.txt", "n")};
  a.entries[0].flags = 0x0002;  // another flag bit, kept through everything
  std::string bytes = ts::BuildZip(a);
  const Headers h = HeadersOf(bytes, 0);
  // The central header claims bit 11, the local one does not.
  bytes[h.cdh + 9] = static_cast<char>(bytes[h.cdh + 9] | 0x08);

  // The two headers start out different, local 0x0002 and central 0x0802, which lets the rows tell
  // keeping both apart from copying local to central. A value of 5 copies and so clears the
  // central bit, while -1 leaves the mismatch standing.
  const struct {
    int32_t utf8;
    uint16_t local, central;
  } rows[] = {
      {1, 0x0802, 0x0802},
      {0, 0x0002, 0x0002},
      {5, 0x0002, 0x0002},   // local flags kept, copied into the central header
      {-1, 0x0002, 0x0802},  // both kept as they are
  };
  for (const auto& row : rows) {
    // The archive is written afresh for each row; otherwise the first row would make both headers
    // agree and the later ones would prove nothing.
    const std::u16string zip = Put(dir, "flags.zip", bytes);
    ASSERT_EQ(ZIP_OK, Modify(zip, u"name.txt", -1, row.utf8)) << row.utf8;
    const std::string after = ts::ReadFile(dir.Posix("flags.zip"));
    EXPECT_EQ(row.local, ts::Le16(after, h.lfh + 6)) << row.utf8;
    EXPECT_EQ(row.central, ts::Le16(after, h.cdh + 8)) << row.utf8;
  }
}

TEST(ZipEngineModify, DescriptorValuesReachTheLocalHeader) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("d.txt", "described data")};
  // With a descriptor, the CRC and sizes follow the data and the local header holds zeros. This
  // form has no signature in front of those values.
  a.entries[0].descriptor = Descriptor::kUnsigned;
  const std::string before = ts::BuildZip(a);
  const std::u16string zip = Put(dir, "dd.zip", before);
  // Guards the premise: if the local compressed size were already filled in, the checks below
  // would pass without any rewrite.
  ASSERT_EQ(0u, ts::Le32(before, 18));
  // Neither date nor flag is asked for, so the values must be filled in as part of the rewrite
  // itself.
  ASSERT_EQ(ZIP_OK, Modify(zip, u"d.txt", -1, -1));
  const std::string after = ts::ReadFile(dir.Posix("dd.zip"));
  EXPECT_EQ(ZIP_FLAG_DATADESCR, ts::Le16(after, 6) & ZIP_FLAG_DATADESCR);
  EXPECT_EQ(ts::Crc32("described data"), ts::Le32(after, 14));
  // The entry is stored, so compressed and uncompressed size are both the 14 bytes of the text.
  EXPECT_EQ(14u, ts::Le32(after, 18));
  EXPECT_EQ(14u, ts::Le32(after, 22));
  // The fixed local header is 30 bytes long. Name, data, descriptor, central directory and end
  // record behind it must stay as they were; the descriptor flag stays set, so the descriptor is
  // still needed.
  EXPECT_EQ(before.substr(30), after.substr(30));
}

TEST(ZipEngineModify, HandleRules) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("a.txt", "alpha"), Stored("b.txt", "beta")};
  const std::string bytes = ts::BuildZip(a);
  const std::u16string zip = Put(dir, "h.zip", bytes);
  const int32_t date = ZIP_MakeDate(2020, 1, 2, 3, 4, 6);

  // Without a handle nothing stays open, on success and on failure. (A first
  // call opens the log file, which stays open for the whole process.)
  EXPECT_EQ(ZIP_OK, _ZIP_Common(zip, PKZIP_Mode_CheckArchive, u"", 0, ZipModeArgs{}, kNoFile));
  const int open = ts::OpenHandles();
  EXPECT_EQ(ZIP_OK, Modify(zip, u"a.txt", date, 1));
  EXPECT_EQ(ZIP_ERR_ENTRY_NOT_FOUND, Modify(zip, u"zzz", date, 1));
  std::vector<EntryInfo> list;
  ZipModeArgs listArgs;
  listArgs.EntryList = &list;
  EXPECT_EQ(ZIP_OK, _ZIP_Common(zip, PKZIP_Mode_GetEntryList, u"", 0, listArgs, kNoFile));
  EXPECT_EQ(open, ts::OpenHandles());
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), ts::SizeOf(dir.Posix("h.zip")));

  // Through the caller's handle: it stays open and usable, the length stays.
  const FileHandle rw = FileOpenReadWrite(zip, kShareRead | kShareWrite | kShareDelete);
  ASSERT_TRUE(FileIsOpen(rw));
  ts::LogTail tail;
  EXPECT_EQ(ZIP_OK, Modify(zip, u"b.txt", date, 0, rw));
  EXPECT_FALSE(tail.Contains("_ZIP_Common (1065)"));
  EXPECT_TRUE(FileIsOpen(rw));
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), FileLength(rw));
  uint8_t sig[4] = {};
  EXPECT_EQ(4, FileReadAt(rw, 0, sig, 4));
  MoveEntryData data;
  ZipModeArgs args;
  args.EntryData = &data;
  EXPECT_EQ(ZIP_OK, _ZIP_Common(zip, PKZIP_Mode_GetMoveEntryData, u"b.txt", 0, args, rw));
  EXPECT_TRUE(FileIsOpen(rw));
  FileClose(rw);
  std::vector<ts::PyZipEntry> py;
  std::string error;
  ASSERT_TRUE(ts::PythonZipList(dir.Posix("h.zip"), &py, &error)) << error;
  for (const auto& e : py) {
    EXPECT_EQ(2020, e.dateTime[0]) << e.name;
    EXPECT_EQ(6, e.dateTime[5]) << e.name;
  }
  EXPECT_EQ(ZIP_FLAG_UTF8, py[0].flagBits);
  EXPECT_EQ(0, py[1].flagBits);

  // A read-only handle cannot take the rewrite: the local header write fails
  // first and the central header is not written either.
  const std::string now = ts::ReadFile(dir.Posix("h.zip"));
  const FileHandle ro = FileOpenRead(zip, kShareRead | kShareWrite | kShareDelete);
  ts::LogTail roTail;
  EXPECT_EQ(ZIP_ERR_WRITE_FILE, Modify(zip, u"a.txt", ZIP_MakeDate(2001, 1, 1, 0, 0, 0), 0, ro));
  EXPECT_TRUE(
      ts::ZipLogHas(roTail, 0, "_ZIP_Common (1296)", "ERROR! Writing file >" + TextToUtf8(zip) + "<"));
  EXPECT_FALSE(roTail.Contains("_ZIP_Common (1304)"));
  EXPECT_TRUE(FileIsOpen(ro));
  FileClose(ro);
  EXPECT_EQ(now, ts::ReadFile(dir.Posix("h.zip")));
}

// The records hold signed 32-bit offsets; an archive of 2 GiB or more is
// refused before anything is read or written.
TEST(ZipEngineModify, ArchivesOf2GiBAreRefused) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("a.txt", "alpha")};
  const std::string bytes = ts::BuildZip(a);
  // The archive, then zeros up to 2 GiB, then the archive's end record again
  // so that a search from the end would find one.
  const std::string path = dir.Posix("big.zip");
  ts::WriteFile(path, bytes);
  const int64_t size = ZIP_MAX_ARCHIVE_SIZE + 1;
  ASSERT_TRUE(ts::SetLength(path, size - 22));
  {
    const FileHandle f = FileOpenReadWrite(dir.Win("big.zip"), kShareRead | kShareWrite | kShareDelete);
    ASSERT_EQ(22, FileWriteAt(f, size - 22, bytes.data() + bytes.size() - 22, 22));
    FileClose(f);
  }
  ASSERT_EQ(size, ts::SizeOf(path));
  const std::u16string zip = dir.Win("big.zip");
  for (int32_t mode : {PKZIP_Mode_CheckArchive, PKZIP_Mode_ModifyHeader}) {
    ts::LogTail tail;
    ZipModeArgs args;
    args.FileDateTime = 0;
    args.UTF8 = 1;
    EXPECT_EQ(ZIP_ERR_INVALID, _ZIP_Common(zip, mode, u"a.txt", 0, args, kNoFile)) << mode;
    EXPECT_TRUE(ts::ZipLogHas(
        tail, 0, "_ZIP_Common (1081)",
        "ERROR! Archive of 2 GiB or more is not supported! >" + TextToUtf8(zip) + "< Size >2147483648<"))
        << mode;
    EXPECT_FALSE(tail.Contains("_ZIP_Common (1093)")) << mode;
  }
  EXPECT_EQ(size, ts::SizeOf(path));
  std::string head(bytes.size(), '\0');
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(head.size(), fread(head.data(), 1, head.size(), f));
  fclose(f);
  EXPECT_EQ(bytes, head);
}

// Mode 5 hands the destination over to the entry copy.
class ZipEngineCopy : public ::testing::Test {
 protected:
  // Runs before each copy test and fills entry_ with the source entry's offsets and sizes, which
  // Copy then passes on. If the lookup fails here, the test body is not run.
  void SetUp() override {
    FixtureArchive src;
    src.entries = {Stored("sub/inner.txt", "the new inner content, longer than before")};
    source_ = Put(dir_, "source.zip", ts::BuildZip(src));
    ZipModeArgs args;
    args.EntryData = &entry_;
    ASSERT_EQ(ZIP_OK, _ZIP_Common(source_, PKZIP_Mode_GetMoveEntryData, u"sub/inner.txt", 0, args, kNoFile));
  }
  // In this mode the name parameter carries the path of the source archive, and the first
  // parameter is the destination. The replace name is passed by pointer, so the caller's string
  // must outlive the call.
  int32_t Copy(const std::u16string& target, const std::u16string* replace) {
    ZipModeArgs args;
    args.EntryData = &entry_;
    args.ReplaceFilename = replace;
    return _ZIP_Common(target, PKZIP_Mode_CopyEntry_File2File, source_, 0, args, kNoFile);
  }
  // Besides listing, this has Python test the archive, so wrong offsets or checksums fail here.
  // Its checks do not stop the test, and the list may come back empty: assert its size before
  // indexing.
  std::vector<ts::PyZipEntry> Listed(const std::string& path) {
    std::vector<ts::PyZipEntry> py;
    std::string error;
    EXPECT_TRUE(ts::PythonZipList(path, &py, &error)) << error;
    EXPECT_EQ("", ts::PythonZipTest(path));
    return py;
  }
  ts::TempDir dir_;
  std::u16string source_;
  MoveEntryData entry_;
};

TEST_F(ZipEngineCopy, IntoAnArchiveWithoutEntries) {
  const std::u16string target = Put(dir_, "empty.zip", ts::BuildZip(FixtureArchive{}));
  // A replace name is given although nothing can match it, so the copy must create the first entry
  // of the directory.
  const std::u16string name = u"sub/inner.txt";
  ASSERT_EQ(ZIP_OK, Copy(target, &name));
  const auto py = Listed(dir_.Posix("empty.zip"));
  ASSERT_EQ(1u, py.size());
  EXPECT_EQ("sub/inner.txt", py[0].name);
  EXPECT_EQ(0, ts::Run("unzip -tq " + ts::Quote(dir_.Posix("empty.zip"))).exitCode);
}

TEST_F(ZipEngineCopy, WindowsStyleReplaceNameFindsTheEntry) {
  FixtureArchive dst;
  // The new content is 41 bytes against the 3 of "old", so last.txt and the directory have to
  // move. The old entry sits in the middle to make a wrong shift visible.
  dst.entries = {Stored("first.txt", "1"), Stored("sub/inner.txt", "old"), Stored("last.txt", "z")};
  const std::u16string target = Put(dir_, "dst.zip", ts::BuildZip(dst));
  // Differs from the stored name in both case and separator. The log line shows the backslash
  // turned into a slash before the comparison, which then ignores case.
  const std::u16string name = u"Sub\\Inner.txt";
  ts::LogTail tail;
  ASSERT_EQ(ZIP_OK, Copy(target, &name));
  EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_Common (1320)",
                            "File found to replace! >sub/inner.txt< ToReplace >Sub/Inner.txt<"));
  const auto py = Listed(dir_.Posix("dst.zip"));
  ASSERT_EQ(3u, py.size()) << "replaced, not appended";
  // Index 1 shows that the replacement keeps its place in the directory between its neighbours.
  EXPECT_EQ("sub/inner.txt", py[1].name);
  EXPECT_EQ(entry_.UncomprSize, py[1].fileSize);
}

TEST_F(ZipEngineCopy, WithoutAMatchTheEntryIsAppended) {
  FixtureArchive dst;
  dst.entries = {Stored("first.txt", "1")};
  const std::u16string target = Put(dir_, "dst.zip", ts::BuildZip(dst));
  // Asking to replace a name that is absent is no error: the walk ends without a match, replacing
  // is switched off and the entry goes in at the end.
  const std::u16string name = u"sub/inner.txt";
  ts::LogTail tail;
  ASSERT_EQ(ZIP_OK, Copy(target, &name));
  EXPECT_TRUE(
      ts::ZipLogHas(tail, 3, "_ZIP_Common (1342)", "No existing entry found - disable ReplaceExistingFile"));
  const auto py = Listed(dir_.Posix("dst.zip"));
  ASSERT_EQ(2u, py.size());
  EXPECT_EQ("sub/inner.txt", py[1].name);
}

TEST_F(ZipEngineCopy, AWalkFailureStopsBeforeTheCopy) {
  FixtureArchive dst;
  dst.entries = {Stored("huge.bin", "h"), Stored("first.txt", "1")};
  // A size of 0xFFFFFFFF marks a ZIP64 entry. It comes before first.txt, so the walk fails before
  // it reaches the name to replace. Taking that failure for "no match" would append to an archive
  // the engine cannot handle, hence the check that the bytes are unchanged.
  dst.entries[0].comprSize = 0xFFFFFFFF;
  const std::string bytes = ts::BuildZip(dst);
  const std::u16string target = Put(dir_, "z64.zip", bytes);
  const std::u16string name = u"first.txt";
  ts::LogTail tail;
  EXPECT_EQ(ZIP_ERR_ZIP64, Copy(target, &name));
  EXPECT_FALSE(tail.Contains("CopyEntry-File2File-Section"));
  EXPECT_EQ(bytes, ts::ReadFile(dir_.Posix("z64.zip")));
}

}  // namespace
