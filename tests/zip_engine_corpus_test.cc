// The edit engine on every archive of the corpus, checked against readers
// written by others: Python's zipfile for the listing, the archive's own bytes
// for the byte ranges, and unzip, ziptool, 7-Zip and Python for the header rewrite.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "modules/packer_zip/extra_fields.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/zip_corpus.h"

namespace {

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The name the module must read for an entry Python lists: bit 11 or
// well-formed UTF-8 means UTF-8, anything else Windows-1252.
std::u16string ExpectedName(const ts::PyZipEntry& e) {
  if ((e.flagBits & ZIP_FLAG_UTF8) != 0 || e.rawIsUtf8) return TextFromUtf8(e.rawName);
  return TextFromAnsi(e.rawName);
}

std::vector<ts::PyZipEntry> PythonList(const std::string& path) {
  std::vector<ts::PyZipEntry> entries;
  std::string error;
  EXPECT_TRUE(ts::PythonZipList(path, &entries, &error)) << error;
  return entries;
}

TEST(ZipEngineCorpus, CheckAndListAgreeWithPython) {
  ts::TempDir dir;
  for (const ts::CorpusArchive& c : ts::MakeZipCorpus(dir)) {
    SCOPED_TRACE(c.name + ": " + c.holds);
    const std::u16string zip = PathFromPosix(c.path);
    EXPECT_EQ(c.checkStatus, _ZIP_Common(zip, PKZIP_Mode_CheckArchive, u"", 0, ZipModeArgs{}, kNoFile));

    std::vector<EntryInfo> list(1);  // a stale element the call must clear
    ZipModeArgs args;
    args.EntryList = &list;
    ASSERT_EQ(c.listStatus, _ZIP_Common(zip, PKZIP_Mode_GetEntryList, u"", 0, args, kNoFile));
    if (c.listStatus != ZIP_OK) continue;

    const std::vector<ts::PyZipEntry> py = PythonList(c.path);
    ASSERT_EQ(py.size(), list.size());
    EXPECT_EQ(static_cast<size_t>(c.entries), list.size());
    for (size_t i = 0; i < py.size(); ++i) {
      SCOPED_TRACE(py[i].name);
      const EntryInfo& e = list[i];
      EXPECT_EQ(static_cast<int32_t>(i + 1), e.EntryNumber);
      EXPECT_EQ(ExpectedName(py[i]), e.Filename);
      EXPECT_EQ(py[i].compressSize, e.ComprSize);
      EXPECT_EQ(py[i].fileSize, e.UncomprSize);
      EXPECT_EQ(py[i].crc, static_cast<uint32_t>(e.CRC32));
      EXPECT_EQ(py[i].compressSize == 0 ? 1 : 0, e.IsEmpty);
      const ZipDateParts p = ZIP_DateParts(e.FileDateTime);
      const int ours[6] = {p.year, p.month, p.day, p.hour, p.minute, p.second};
      for (int k = 0; k < 6; ++k) EXPECT_EQ(py[i].dateTime[k], ours[k]) << "date part " << k;
    }
  }
}

TEST(ZipEngineCorpus, EntryRangesMatchTheBytes) {
  ts::TempDir dir;
  int described = 0, plain = 0;
  for (const ts::CorpusArchive& c : ts::MakeZipCorpus(dir)) {
    if (c.listStatus != ZIP_OK) continue;
    SCOPED_TRACE(c.name + ": " + c.holds);
    const std::u16string zip = PathFromPosix(c.path);
    const std::string bytes = ts::ReadFile(c.path);
    const std::vector<ts::PyZipEntry> py = PythonList(c.path);
    const std::vector<ts::RawCentralEntry> raw = ts::ParseCentralDirectory(bytes);
    ASSERT_EQ(py.size(), raw.size());
    for (size_t i = 0; i < py.size(); ++i) {
      SCOPED_TRACE(py[i].name);
      MoveEntryData m;
      ZipModeArgs args;
      args.EntryData = &m;
      const int32_t status =
          _ZIP_Common(zip, PKZIP_Mode_GetMoveEntryData, ExpectedName(py[i]), 1, args, kNoFile);
      ASSERT_EQ(c.entryStatus, status);
      if (status != ZIP_OK) continue;

      const size_t lfh = static_cast<size_t>(py[i].headerOffset);
      ASSERT_EQ(ZIP_SIG_LFH, ts::Le32(bytes, lfh));
      const uint16_t flags = ts::Le16(bytes, lfh + 6);
      const int64_t dataOffset =
          py[i].headerOffset + 30 + ts::Le16(bytes, lfh + 26) + ts::Le16(bytes, lfh + 28);
      int64_t descriptorLength = 0;
      ++(flags & ZIP_FLAG_DATADESCR ? described : plain);
      if (flags & ZIP_FLAG_DATADESCR) {
        const size_t end = static_cast<size_t>(dataOffset + py[i].compressSize);
        descriptorLength = ts::Le32(bytes, end) == ZIP_SIG_DATADESCR ? 16 : 12;
      }
      EXPECT_EQ(raw[i].cdhOffset, m.CDHOffset);
      EXPECT_EQ(raw[i].cdhSize, m.CDHSize);
      EXPECT_EQ(py[i].headerOffset, m.LFHOffset);
      EXPECT_EQ(dataOffset, m.DataOffset);
      EXPECT_EQ(dataOffset - py[i].headerOffset + py[i].compressSize + descriptorLength, m.LFHSize);
      EXPECT_EQ(py[i].compressSize, m.ComprSize);
      EXPECT_EQ(py[i].fileSize, m.UncomprSize);
      EXPECT_EQ(py[i].crc, static_cast<uint32_t>(m.CRC32));
      EXPECT_EQ(py[i].compressType, m.Method);
      // Every writer here lays entries out front to back: the local extent
      // must end exactly where the next local header or the directory begins.
      const uint32_t next = ts::Le32(bytes, static_cast<size_t>(m.LFHOffset + m.LFHSize));
      EXPECT_TRUE(next == ZIP_SIG_LFH || next == ZIP_SIG_CDH) << std::hex << next;
    }
  }
  EXPECT_GE(described, 15);
  EXPECT_GE(plain, 15);
}

// The UTF-8 flag each entry gets: toggled for ASCII names, set for UTF-8
// names, cleared for the rest, so that every reader can still decode them.
int32_t NewUtf8Flag(const ts::PyZipEntry& e) {
  if (IsAscii(e.rawName)) return (e.flagBits & ZIP_FLAG_UTF8) ? 0 : 1;
  return e.rawIsUtf8 ? 1 : 0;
}

TEST(ZipEngineCorpus, HeaderRewriteIsAcceptedByOutsideReaders) {
  ts::TempDir dir;
  const int32_t newDate = ZIP_MakeDate(2024, 2, 29, 12, 34, 56);
  int rewritten = 0;
  for (const ts::CorpusArchive& c : ts::MakeZipCorpus(dir)) {
    if (c.listStatus != ZIP_OK || c.entries == 0) continue;
    SCOPED_TRACE(c.name + ": " + c.holds);
    const std::u16string zip = PathFromPosix(c.path);
    const std::string before = ts::ReadFile(c.path);
    const std::vector<ts::PyZipEntry> py = PythonList(c.path);
    if (c.writer == "bsdtar") {
      // libzip's consistency check refuses the zero sizes libarchive leaves
      // in the local headers; the rewrite below fills them in.
      EXPECT_NE(0, ts::Run("ziptool -c " + ts::Quote(c.path) + " get_num_entries 0").exitCode);
    }

    std::map<std::string, uint16_t> expectedFlags;
    for (const ts::PyZipEntry& e : py) {
      const int32_t utf8 = NewUtf8Flag(e);
      ZipModeArgs args;
      args.FileDateTime = newDate;
      args.UTF8 = utf8;
      ASSERT_EQ(c.entryStatus, _ZIP_Common(zip, PKZIP_Mode_ModifyHeader, ExpectedName(e), 1, args, kNoFile))
          << e.name;
      expectedFlags[e.rawName] =
          static_cast<uint16_t>((e.flagBits & ~ZIP_FLAG_UTF8) | (utf8 ? ZIP_FLAG_UTF8 : 0));
    }
    const std::string after = ts::ReadFile(c.path);
    ASSERT_EQ(before.size(), after.size());
    if (c.entryStatus != ZIP_OK) {
      EXPECT_EQ(before, after);
      continue;
    }

    // Only the fixed parts of the two headers of each entry have changed, and
    // the modification times in their extra fields, which follow the date.
    std::vector<bool> mayChange(after.size(), false);
    std::string expected = before;
    const int64_t unixTime = ClockTimeFromLocal(LocalDateTime{2024, 2, 29, 12, 34, 56});
    for (const ts::RawCentralEntry& r : ts::ParseCentralDirectory(after)) {
      for (int k = 0; k < 46; ++k) mayChange[r.cdhOffset + k] = true;
      for (int k = 0; k < 30; ++k) mayChange[r.localHeaderOffset + k] = true;
      const size_t lfh = static_cast<size_t>(r.localHeaderOffset);
      const size_t cdh = static_cast<size_t>(r.cdhOffset);
      auto* bytes = reinterpret_cast<uint8_t*>(expected.data());
      ZIP_SetExtraFieldTimes(bytes + lfh + 30 + ts::Le16(before, lfh + 26), ts::Le16(before, lfh + 28),
                              unixTime);
      ZIP_SetExtraFieldTimes(bytes + cdh + 46 + ts::Le16(before, cdh + 28), ts::Le16(before, cdh + 30),
                              unixTime);
    }
    for (size_t k = 0; k < after.size(); ++k) {
      if (mayChange[k]) continue;
      ASSERT_EQ(expected[k], after[k]) << "byte " << k;
    }
    // 7-Zip prefers the time fields where there are any, the DOS date elsewhere.
    const auto seven = ts::Run("7zz l -slt " + ts::Quote(c.path));
    size_t dated = 0;
    for (size_t at = seven.out.find("Modified = 2024-02-29 12:34:56"); at != std::string::npos;
         at = seven.out.find("Modified = 2024-02-29 12:34:56", at + 1))
      ++dated;
    EXPECT_EQ(py.size(), dated) << seven.out;

    const auto unzip = ts::Run("unzip -tq " + ts::Quote(c.path));
    EXPECT_EQ(0, unzip.exitCode) << unzip.out;
    const auto ziptool = ts::Run("ziptool -c " + ts::Quote(c.path) + " get_num_entries 0");
    EXPECT_EQ(0, ziptool.exitCode) << ziptool.out;
    EXPECT_EQ("", ts::PythonZipTest(c.path));

    const std::vector<ts::PyZipEntry> now = PythonList(c.path);
    ASSERT_EQ(py.size(), now.size());
    for (const ts::PyZipEntry& e : now) {
      SCOPED_TRACE(e.name);
      const int expected[6] = {2024, 2, 29, 12, 34, 56};
      for (int k = 0; k < 6; ++k) EXPECT_EQ(expected[k], e.dateTime[k]);
      EXPECT_EQ(expectedFlags[e.rawName], e.flagBits);
      if (e.flagBits & ZIP_FLAG_DATADESCR) {
        // The local header now carries what the descriptor holds.
        const size_t lfh = static_cast<size_t>(e.headerOffset);
        EXPECT_EQ(e.crc, ts::Le32(after, lfh + 14));
        EXPECT_EQ(static_cast<uint32_t>(e.compressSize), ts::Le32(after, lfh + 18));
        EXPECT_EQ(static_cast<uint32_t>(e.fileSize), ts::Le32(after, lfh + 22));
      }
    }
    std::vector<EntryInfo> list;
    ZipModeArgs args;
    args.EntryList = &list;
    ASSERT_EQ(ZIP_OK, _ZIP_Common(zip, PKZIP_Mode_GetEntryList, u"", 0, args, kNoFile));
    for (const EntryInfo& e : list) EXPECT_EQ(newDate, e.FileDateTime) << TextToUtf8(e.Filename);
    ++rewritten;
  }
  EXPECT_GE(rewritten, 10);
}

}  // namespace
