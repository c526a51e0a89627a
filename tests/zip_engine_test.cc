// The edit engine on hand-made archives: argument checks, the end record,
// the directory walk and its failures, name matching, entry verification and
// the byte ranges of mode 4.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/packer_zip/zip_internal.h"
#include "platform/text.h"
#include "support/zip_corpus.h"

namespace {

using ts::Descriptor;
using ts::FixtureArchive;
using ts::FixtureEntry;
using ts::Put;
using ts::Stored;

int32_t Common(const std::u16string& zip, int32_t mode, const std::u16string& name, int32_t cs = 0) {
  return _ZIP_Common(zip, mode, name, cs, ZipModeArgs{}, kNoFile);
}

int32_t List(const std::u16string& zip, std::vector<EntryInfo>* list) {
  ZipModeArgs args;
  args.EntryList = list;
  return _ZIP_Common(zip, PKZIP_Mode_GetEntryList, u"", 0, args, kNoFile);
}

int32_t Move(const std::u16string& zip, const std::u16string& name, MoveEntryData* data, int32_t cs = 0) {
  ZipModeArgs args;
  args.EntryData = data;
  return _ZIP_Common(zip, PKZIP_Mode_GetMoveEntryData, name, cs, args, kNoFile);
}

int32_t Modify(const std::u16string& zip, const std::u16string& name) {
  ZipModeArgs args;
  return _ZIP_Common(zip, PKZIP_Mode_ModifyHeader, name, 0, args, kNoFile);
}

TEST(ZipEngine, ArgumentsAreCheckedBeforeAnyFileIsTouched) {
  ts::TempDir dir;
  const std::u16string missing = dir.Win("missing.zip");
  const std::u16string source = u"C:\\src.zip";
  MoveEntryData data;
  std::vector<EntryInfo> list;
  const struct {
    const char* label;
    int32_t mode;
    std::u16string name;
    ZipModeArgs args;
    const char* location;
    const char* message;
  } rows[] = {
      {"list without a list",
       PKZIP_Mode_GetEntryList,
       u"",
       {},
       "_ZIP_Common (1042)",
       "ERROR! No EntryList Parameter!"},
      {"ranges without a record",
       PKZIP_Mode_GetMoveEntryData,
       u"a",
       {},
       "_ZIP_Common (1048)",
       "ERROR! No MoveEntryData Parameter!"},
      {"copy without a source",
       PKZIP_Mode_CopyEntry_File2File,
       u"",
       {nullptr, &data},
       "_ZIP_Common (1054)",
       "ERROR! No FileToProcess / MoveEntryData Parameter!"},
      {"copy without a record",
       PKZIP_Mode_CopyEntry_File2File,
       source,
       {&list},
       "_ZIP_Common (1054)",
       "ERROR! No FileToProcess / MoveEntryData Parameter!"},
  };
  for (const auto& row : rows) {
    ts::LogTail tail;
    EXPECT_EQ(ZIP_ERR_WRONG_PARAMETER, _ZIP_Common(missing, row.mode, row.name, 0, row.args, kNoFile))
        << row.label;
    EXPECT_TRUE(ts::ZipLogHas(tail, 0, row.location, row.message)) << row.label;
    EXPECT_FALSE(tail.Contains("_ZIP_Common (1065)")) << row.label;
  }

  ts::LogTail tail;
  EXPECT_EQ(ZIP_ERR_READ_FILE, Common(missing, PKZIP_Mode_CheckArchive, u""));
  const std::string path = TextToUtf8(missing);
  EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_Common (1065)", "Open file >" + path + "<"));
  EXPECT_TRUE(ts::ZipLogHas(tail, 0, "_ZIP_Common (1069)", "ERROR! Reading file >" + path + "<"));

  // A handle number that was never handed out.
  ts::LogTail tail2;
  EXPECT_EQ(ZIP_ERR_READ_FILE, _ZIP_Common(missing, PKZIP_Mode_CheckArchive, u"", 0, {}, 987654321));
  EXPECT_TRUE(ts::ZipLogHas(tail2, 3, "_ZIP_Common (1074)", "PreFileHdl is set! >987654321<"));
  EXPECT_TRUE(ts::ZipLogHas(tail2, 0, "_ZIP_Common (1078)", "ERROR! PreFileHdl is not valid!!"));
}

TEST(ZipEngine, EndRecordRefusals) {
  ts::TempDir dir;
  FixtureArchive one;
  one.entries.push_back(Stored("a.txt", "a"));
  const std::string good = ts::BuildZip(one);
  FixtureArchive counts;
  counts.entries = {Stored("a", "a"), Stored("b", "b"), Stored("c", "c")};
  counts.nrOfEntries = 2;
  counts.nrOfTotalEntries = 3;
  FixtureArchive disks = one;
  disks.nrOfDisk = 1;
  FixtureArchive none = one;
  none.endRecord = false;

  const struct {
    const char* label;
    std::string bytes;
    int32_t status;
    const char* location;
    std::string message;  // "%s" stands for the archive's path
  } rows[] = {
      {"empty file", "", ZIP_ERR_INVALID, "_ZIP_Common (1088)",
       "ERROR! No EndOfDirectory signature found >-1< - Not a zip file?"},
      {"no end record", ts::BuildZip(none), ZIP_ERR_INVALID, "_ZIP_Common (1088)",
       "ERROR! No EndOfDirectory signature found >-1< - Not a zip file?"},
      {"NrOfDisk 1", ts::BuildZip(disks), ZIP_ERR_MULTI_FILE, "_ZIP_Common (1104)",
       "ERROR! Currently only ZIP archives with 1 disk are supported! NrOfDisk >1<"},
      {"NrOfEntries 2, NrOfTotalEntries 3", ts::BuildZip(counts), ZIP_ERR_MULTI_FILE, "_ZIP_Common (1110)",
       "ERROR! Number of entries does not match! NrOfEntries >2< NrOfTotalEntries >3<"},
      // An end record cut off by the end of the file is not read as if it were whole.
      {"end record cut to 12 bytes", good.substr(0, good.size() - 10), ZIP_ERR_READ_FILE,
       "_ZIP_Common (1097)", "ERROR! Reading file EOCD >%s<"},
  };
  for (const auto& row : rows) {
    const std::u16string zip = Put(dir, "e.zip", row.bytes);
    std::string message = row.message;
    if (const size_t at = message.find("%s"); at != std::string::npos)
      message.replace(at, 2, TextToUtf8(zip));
    for (int32_t mode : {PKZIP_Mode_CheckArchive, PKZIP_Mode_GetEntryList, PKZIP_Mode_GetMoveEntryData}) {
      ts::LogTail tail;
      std::vector<EntryInfo> list(1);
      MoveEntryData data;
      data.CDHOffset = 77;
      ZipModeArgs args;
      args.EntryList = &list;
      args.EntryData = &data;
      EXPECT_EQ(row.status, _ZIP_Common(zip, mode, u"a.txt", 0, args, kNoFile))
          << row.label << " mode " << mode;
      EXPECT_TRUE(ts::ZipLogHas(tail, 0, row.location, message)) << row.label << " mode " << mode;
      EXPECT_EQ(1u, list.size()) << row.label << ": a list is cleared only after the end record passed";
      EXPECT_EQ(77, data.CDHOffset) << row.label;
      EXPECT_FALSE(tail.Contains("_ZIP_Common (1333)")) << row.label;
    }
  }

  ts::LogTail tail;
  EXPECT_EQ(ZIP_OK, Common(Put(dir, "g.zip", good), PKZIP_Mode_CheckArchive, u""));
  EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_Common (1093)", "EOCD offset >0x57<"));
}

// A valid archive of 0 entries reads no directory header: the end record
// stands where the first header would be looked for.
TEST(ZipEngine, ArchiveWithoutEntries) {
  ts::TempDir dir;
  FixtureArchive empty;
  empty.comment = "nothing inside";
  const std::string bytes = ts::BuildZip(empty);
  const std::u16string zip = Put(dir, "empty.zip", bytes);

  EXPECT_EQ(ZIP_OK, Common(zip, PKZIP_Mode_CheckArchive, u""));
  ts::LogTail tail;
  std::vector<EntryInfo> list(2);
  EXPECT_EQ(ZIP_OK, List(zip, &list));
  EXPECT_TRUE(list.empty());
  for (int32_t mode : {PKZIP_Mode_CheckEntry, PKZIP_Mode_GetMoveEntryData, PKZIP_Mode_ModifyHeader}) {
    MoveEntryData data;
    ZipModeArgs args;
    args.EntryData = &data;
    ts::LogTail modeTail;
    EXPECT_EQ(ZIP_ERR_ENTRY_NOT_FOUND, _ZIP_Common(zip, mode, u"x.txt", 0, args, kNoFile)) << mode;
    EXPECT_TRUE(ts::ZipLogHas(modeTail, 0, "_ZIP_Common (1333)", "ERROR! file not found in ZIP FILE >x.txt<"))
        << mode;
  }
  EXPECT_FALSE(tail.Contains("(CDH) 1"));
  EXPECT_EQ(bytes, ts::ReadFile(dir.Posix("empty.zip")));
}

TEST(ZipEngine, ListNumbersEntriesInDirectoryOrder) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("one.txt", "1111"), Stored("folder/", ""), Stored("three.txt", "333")};
  a.entries[0].dosDate = 0;  // no valid date
  a.entries[2].crc = 0xFFFFFFFF;
  a.entries[2].dosDate = static_cast<uint16_t>((43 << 9) | (2 << 5) | 28);  // 2023-02-28
  a.entries[2].dosTime = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
  const std::u16string zip = Put(dir, "three.zip", ts::BuildZip(a));

  std::vector<EntryInfo> list(5);
  list[0].Filename = u"stale";
  ts::LogTail tail;
  ASSERT_EQ(ZIP_OK, List(zip, &list));
  ASSERT_EQ(3u, list.size());
  const struct {
    int32_t number;
    const char16_t* name;
    int64_t size;
    int32_t isEmpty;
    int32_t date;
    uint32_t crc;
  } rows[] = {
      {1, u"one.txt", 4, 0, -1, ts::Crc32("1111")},
      {2, u"folder/", 0, 1, ZIP_MakeDate(2022, 9, 25, 14, 0, 0), 0},
      {3, u"three.txt", 3, 0, ZIP_MakeDate(2023, 2, 28, 23, 59, 58), 0xFFFFFFFF},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].number, list[i].EntryNumber);
    EXPECT_EQ(rows[i].name, list[i].Filename);
    EXPECT_EQ(rows[i].size, list[i].ComprSize);
    EXPECT_EQ(rows[i].size, list[i].UncomprSize);
    EXPECT_EQ(rows[i].isEmpty, list[i].IsEmpty);
    EXPECT_EQ(rows[i].date, list[i].FileDateTime);
    EXPECT_EQ(rows[i].crc, static_cast<uint32_t>(list[i].CRC32));
  }
  EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_Common (1155)", "Common - Entry CDH >three.txt< ToProcess >< 1"));
  // Each header's signature check and name read, as the readers log them.
  EXPECT_TRUE(ts::ZipLogHas(tail, 4, "_ZIP_VerifySignature (828)",
                            "Signature >02014B50<  File-Signature >02014B50<"));
  EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_GetFilename (782)", "GetFilename-Result >folder/<"));
  EXPECT_FALSE(tail.Contains("GetFilenameMem-Result"));
  // The list mode reads no local header.
  EXPECT_FALSE(tail.Contains("Signature >04034B50<"));
}

TEST(ZipEngine, NameMatching) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("other.txt", "o"), Stored("dir/file.txt", "f"), Stored("caf\xc3\xa9.txt", "c")};
  a.entries[2].flags = ZIP_FLAG_UTF8;
  const std::string bytes = ts::BuildZip(a);
  const std::u16string zip = Put(dir, "names.zip", bytes);
  const int64_t second = ts::ParseCentralDirectory(bytes)[1].cdhOffset;
  const int64_t third = ts::ParseCentralDirectory(bytes)[2].cdhOffset;

  const struct {
    const char16_t* name;
    int32_t cs;
    int32_t status;
    int64_t cdhOffset;
  } rows[] = {
      {u"Dir\\File.txt", 0, ZIP_OK, second},
      {u"DIR/FILE.TXT", 0, ZIP_OK, second},
      {u"Dir\\File.txt", 1, ZIP_ERR_ENTRY_NOT_FOUND, 0},
      {u"dir\\file.txt", 1, ZIP_OK, second},
      {u"dir/file.txt", 2, ZIP_ERR_ENTRY_NOT_FOUND, 0},
      {u"dir/file.txt", -1, ZIP_ERR_ENTRY_NOT_FOUND, 0},
      {u"CAF\u00c9.TXT", 0, ZIP_OK, third},
      {u"CAF\u00c9.TXT", 1, ZIP_ERR_ENTRY_NOT_FOUND, 0},
      {u"dir/file", 0, ZIP_ERR_ENTRY_NOT_FOUND, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(TextToUtf8(row.name) + " CaseSensitive " + std::to_string(row.cs));
    MoveEntryData data;
    data.CDHOffset = -5;
    EXPECT_EQ(row.status, Move(zip, row.name, &data, row.cs));
    EXPECT_EQ(row.status == ZIP_OK ? row.cdhOffset : -5, data.CDHOffset);
    EXPECT_EQ(row.status, Common(zip, PKZIP_Mode_CheckEntry, row.name, row.cs));
  }
}

TEST(ZipEngine, DuplicatesAndModesThatCheckEveryMatch) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("same.txt", "first copy"), Stored("same.txt", "second, longer copy")};
  std::string bytes = ts::BuildZip(a);
  const auto raw = ts::ParseCentralDirectory(bytes);
  const std::u16string zip = Put(dir, "dup.zip", bytes);

  MoveEntryData data;
  ASSERT_EQ(ZIP_OK, Move(zip, u"same.txt", &data));
  EXPECT_EQ(raw[0].cdhOffset, data.CDHOffset);
  EXPECT_EQ(0, data.LFHOffset);
  EXPECT_EQ(30 + 8 + 10, data.LFHSize);
  EXPECT_EQ(ZIP_OK, Common(zip, PKZIP_Mode_CheckEntry, u"same.txt"));

  // Break the second copy's local signature: the first-match modes still
  // pass, the checking modes (2 and any unknown mode) verify every copy.
  bytes[static_cast<size_t>(raw[1].localHeaderOffset) + 3] = 0x09;
  const std::u16string broken = Put(dir, "dup-broken.zip", bytes);
  EXPECT_EQ(ZIP_OK, Move(broken, u"same.txt", &data));
  for (int32_t mode : {PKZIP_Mode_CheckEntry, 0, 7, -3}) {
    ts::LogTail tail;
    EXPECT_EQ(ZIP_ERR_SIGNATURE, Common(broken, mode, u"same.txt")) << mode;
    EXPECT_TRUE(ts::ZipLogHas(tail, 0, "_ZIP_Common (1183)", "ERROR! Wrong signature detected! (LFH)"))
        << mode;
  }
  EXPECT_EQ(ZIP_ERR_ENTRY_NOT_FOUND, Common(zip, 9, u"nothing.txt"));
  EXPECT_EQ(ZIP_OK, Common(broken, PKZIP_Mode_CheckArchive, u"same.txt"));
}

TEST(ZipEngine, LocalAndCentralNamesMustBeEqual) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("file.txt", "data")};
  a.entries[0].localName = "File.txt";
  const std::u16string zip = Put(dir, "mismatch.zip", ts::BuildZip(a));
  for (int32_t cs : {0, 1}) {
    ts::LogTail tail;
    MoveEntryData data;
    EXPECT_EQ(ZIP_ERR_INVALID, Move(zip, u"file.txt", &data, cs)) << cs;
    EXPECT_TRUE(ts::ZipLogHas(tail, 0, "_ZIP_Common (1232)",
                              "ERROR! Different Filenames detected! CDH >file.txt< LFH >File.txt<"))
        << cs;
    EXPECT_FALSE(tail.Contains("_ZIP_Common (1333)")) << cs;
  }
  std::vector<EntryInfo> list;
  EXPECT_EQ(ZIP_OK, List(zip, &list));
}

TEST(ZipEngine, Zip64MarkersStopTheWalkAndTheFirstFailureStands) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("before.txt", "b"), Stored("huge.bin", "h"), Stored("after.txt", "a")};
  a.entries[1].uncomprSize = 0xFFFFFFFF;
  const std::u16string zip = Put(dir, "z64.zip", ts::BuildZip(a));

  std::vector<EntryInfo> list;
  ts::LogTail tail;
  EXPECT_EQ(ZIP_ERR_ZIP64, List(zip, &list));
  EXPECT_TRUE(ts::ZipLogHas(tail, 0, "_ZIP_Common (1147)", "ERROR! ZIP64 File detected - is not supported!"));
  ASSERT_EQ(1u, list.size()) << "the list keeps what was added before the failure";
  EXPECT_EQ(u"before.txt", list[0].Filename);

  MoveEntryData data;
  EXPECT_EQ(ZIP_OK, Move(zip, u"before.txt", &data)) << "the walk ends at the match";
  for (const char16_t* name : {u"huge.bin", u"after.txt", u"absent.txt"}) {
    ts::LogTail t;
    EXPECT_EQ(ZIP_ERR_ZIP64, Move(zip, name, &data)) << TextToUtf8(name);
    EXPECT_EQ(ZIP_ERR_ZIP64, Common(zip, PKZIP_Mode_CheckEntry, name)) << TextToUtf8(name);
    EXPECT_TRUE(ts::ZipLogHas(t, 0, "_ZIP_Common (1147)", "ERROR! ZIP64 File detected - is not supported!"));
    EXPECT_TRUE(ts::ZipLogHas(t, 0, "_ZIP_Common (1333)",
                              "ERROR! file not found in ZIP FILE >" + TextToUtf8(name) + "<"));
  }
}

// Damaged archives: every fixed part must be read whole, and an entry whose
// descriptor cannot be found has no sizes to report.
TEST(ZipEngine, DamagedRecords) {
  ts::TempDir dir;
  FixtureArchive one;
  one.entries = {Stored("a.txt", "0123456789")};
  const std::string good = ts::BuildZip(one);
  const size_t lfhLen = 30 + 5 + 10, cdhLen = 46 + 5;
  const std::string local = good.substr(0, lfhLen);
  const std::string central = good.substr(lfhLen, cdhLen);
  std::string eocd = good.substr(lfhLen + cdhLen, 22);

  auto withCdOffset = [](std::string e, uint32_t offset) {
    ts::SetLe(&e, 16, offset, 4);
    return e;
  };
  auto withLocalOffset = [](std::string c, uint32_t offset) {
    ts::SetLe(&c, 42, offset, 4);
    return c;
  };

  // The directory header after the end record, cut off by the end of the file.
  const std::string cdhCut = local + withCdOffset(eocd, lfhLen + 22) + central.substr(0, 20);
  // The local header cut off by the end of the file, behind the end record.
  const std::string lfhCut =
      withLocalOffset(central, cdhLen + 22) + withCdOffset(eocd, 0) + local.substr(0, 20);
  // An entry with bit 3 whose data nothing follows: its local part behind the end record.
  FixtureArchive described;
  described.entries = {Stored("a.txt", "0123456789")};
  described.entries[0].flags = ZIP_FLAG_DATADESCR;
  const std::string d = ts::BuildZip(described);
  const std::string noDescriptor = withLocalOffset(d.substr(lfhLen, cdhLen), cdhLen + 22) +
                                   withCdOffset(d.substr(lfhLen + cdhLen, 22), 0) + d.substr(0, lfhLen);

  const struct {
    const char* label;
    std::string bytes;
    int32_t status;
    std::vector<std::pair<const char*, std::string>> lines;  // level-0 lines, "%s" is the path
  } rows[] = {
      {"directory header cut off",
       cdhCut,
       ZIP_ERR_READ_FILE,
       {{"_ZIP_Common (1136)", "ERROR! Reading file CDH >%s<"}}},
      {"local header cut off",
       lfhCut,
       ZIP_ERR_READ_FILE,
       {{"_ZIP_Common (1190)", "ERROR! Reading file LFH >%s<"}}},
      {"no descriptor after the data",
       noDescriptor,
       ZIP_ERR_INVALID,
       {{"_ZIP_Common (1221)", "ERROR! DataDescriptorError!"}}},
      {"directory offset beyond the file",
       local + central + withCdOffset(eocd, 5000),
       ZIP_ERR_SIGNATURE,
       {{"_ZIP_Common (1129)", "ERROR! Wrong signature detected! (CDH) 1 >0x0000000000001388<"}}},
  };
  for (const auto& row : rows) {
    const std::u16string zip = Put(dir, "damaged.zip", row.bytes);
    ts::LogTail tail;
    MoveEntryData data;
    data.ComprSize = 55;
    EXPECT_EQ(row.status, Move(zip, u"a.txt", &data)) << row.label;
    EXPECT_EQ(55, data.ComprSize) << row.label;
    for (const auto& [location, text] : row.lines) {
      std::string message = text;
      if (const size_t at = message.find("%s"); at != std::string::npos)
        message.replace(at, 2, TextToUtf8(zip));
      EXPECT_TRUE(ts::ZipLogHas(tail, 0, location, message)) << row.label;
    }
  }
}

TEST(ZipEngine, AnEntryWithAnEmptyNameCannotBeRead) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("a.txt", "a"), Stored("", "nameless")};
  const std::u16string zip = Put(dir, "nameless.zip", ts::BuildZip(a));
  std::vector<EntryInfo> list;
  ts::LogTail tail;
  EXPECT_EQ(ZIP_ERR_READ_FILE, List(zip, &list));
  EXPECT_EQ(1u, list.size());
  EXPECT_TRUE(
      ts::ZipLogHas(tail, 4, "_ZIP_Common (1143)", "ERROR! Getting Filename failed >ZIP ERR READ FILE<"));
  EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_GetFilename (766)", "ERROR! Reading file"));
  EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_GetFilename (782)", "GetFilename-Result ><"));
  MoveEntryData data;
  ts::LogTail moveTail;
  EXPECT_EQ(ZIP_OK, Move(zip, u"a.txt", &data));
  EXPECT_TRUE(ts::ZipLogHas(moveTail, 4, "_ZIP_VerifySignature (828)",
                            "Signature >04034B50<  File-Signature >04034B50<"));
  EXPECT_EQ(ZIP_ERR_READ_FILE, Move(zip, u"b.txt", &data));
}

TEST(ZipEngine, RangesOfEntriesWithDescriptors) {
  ts::TempDir dir;
  FixtureArchive a;
  a.entries = {Stored("signed.txt", std::string(300, 's')), Stored("unsigned.txt", std::string(200, 'u')),
               Stored("x", "plain")};
  a.entries[0].descriptor = Descriptor::kSigned;
  a.entries[1].descriptor = Descriptor::kUnsigned;
  a.entries[1].localExtra = std::string(
      "\x01\x02\x04\x00"
      "wxyz",
      8);
  const std::string bytes = ts::BuildZip(a);
  const std::u16string zip = Put(dir, "dd.zip", bytes);
  const auto raw = ts::ParseCentralDirectory(bytes);

  const struct {
    const char16_t* name;
    int32_t lfhOffset, lfhSize, dataOffset, size;
    uint32_t crc;
  } rows[] = {
      {u"signed.txt", 0, 30 + 10 + 300 + 16, 40, 300, ts::Crc32(std::string(300, 's'))},
      {u"unsigned.txt", 356, 30 + 12 + 8 + 200 + 12, 356 + 50, 200, ts::Crc32(std::string(200, 'u'))},
      {u"x", 356 + 262, 30 + 1 + 5, 356 + 262 + 31, 5, ts::Crc32("plain")},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(TextToUtf8(rows[i].name));
    MoveEntryData m;
    ASSERT_EQ(ZIP_OK, Move(zip, rows[i].name, &m));
    EXPECT_EQ(raw[i].cdhOffset, m.CDHOffset);
    EXPECT_EQ(raw[i].cdhSize, m.CDHSize);
    EXPECT_EQ(rows[i].lfhOffset, m.LFHOffset);
    EXPECT_EQ(rows[i].lfhSize, m.LFHSize);
    EXPECT_EQ(rows[i].dataOffset, m.DataOffset);
    EXPECT_EQ(rows[i].size, m.ComprSize);
    EXPECT_EQ(rows[i].size, m.UncomprSize);
    EXPECT_EQ(rows[i].crc, static_cast<uint32_t>(m.CRC32));
    EXPECT_EQ(0, m.Method);
  }
  EXPECT_EQ(ZIP_OK, Modify(zip, u"unsigned.txt"));
}

}  // namespace
