// Mode 6 beyond the DOS fields: the modification times of the UT and NTFS
// extra fields follow a new date (parsed defensively, patched in place), and
// an encrypted entry whose password check byte comes from the time keeps its
// date. The dates as outside readers show them in a zone of their own are in
// zip_extra_fields_posix_test.cc.
#include <gtest/gtest.h>

#include <string>

#include "modules/packer_zip/extra_fields.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

std::string Field(uint16_t id, const std::string& data) {
  return ts::LeBytes(id, 2) + ts::LeBytes(data.size(), 2) + data;
}

// The NTFS field with one time attribute (mtime, atime, ctime).
std::string Ntfs(uint64_t m, uint64_t a, uint64_t c) {
  return Field(0x000A, ts::LeBytes(0, 4) + ts::LeBytes(1, 2) + ts::LeBytes(24, 2) + ts::LeBytes(m, 8) +
                           ts::LeBytes(a, 8) + ts::LeBytes(c, 8));
}

constexpr int64_t kUnix = 1664454658;  // 2022-09-29 12:30:58 UTC
constexpr uint64_t kTicks = (kUnix + 11644473600ull) * 10000000ull;

TEST(ZipExtraFields, ModificationTimesArePatchedInPlace) {
  const struct {
    const char* label;
    std::string before;
    std::string after;
    int32_t changed;
  } rows[] = {
      {"UT of a local header: mtime and atime, only mtime changes",
       Field(0x5455, "\x03" + ts::LeBytes(1, 4) + ts::LeBytes(2, 4)),
       Field(0x5455, "\x03" + ts::LeBytes(kUnix, 4) + ts::LeBytes(2, 4)), 1},
      {"UT of a central header: flags and mtime", Field(0x5455, "\x07" + ts::LeBytes(1, 4)),
       Field(0x5455, "\x07" + ts::LeBytes(kUnix, 4)), 1},
      {"UT without mtime (bit 0 clear) is left", Field(0x5455, "\x02" + ts::LeBytes(2, 4)),
       Field(0x5455, "\x02" + ts::LeBytes(2, 4)), 0},
      {"UT holding only its flags is left", Field(0x5455, "\x01"), Field(0x5455, "\x01"), 0},
      {"NTFS: mtime changes, atime and ctime stay", Ntfs(1, 2, 3), Ntfs(kTicks, 2, 3), 1},
      {"NTFS attribute of another tag is left",
       Field(0x000A, ts::LeBytes(0, 4) + ts::LeBytes(2, 2) + ts::LeBytes(8, 2) + ts::LeBytes(7, 8)),
       Field(0x000A, ts::LeBytes(0, 4) + ts::LeBytes(2, 2) + ts::LeBytes(8, 2) + ts::LeBytes(7, 8)), 0},
      {"NTFS attribute running past its field is left",
       Field(0x000A, ts::LeBytes(0, 4) + ts::LeBytes(1, 2) + ts::LeBytes(24, 2) + ts::LeBytes(7, 8)),
       Field(0x000A, ts::LeBytes(0, 4) + ts::LeBytes(1, 2) + ts::LeBytes(24, 2) + ts::LeBytes(7, 8)), 0},
      {"other fields before and between are passed over",
       Field(0x7875, "\x01\x04" + ts::LeBytes(0, 4) + "\x04" + ts::LeBytes(0, 4)) +
           Field(0x5455, "\x01" + ts::LeBytes(9, 4)) + Field(0xCAFE, "") + Ntfs(1, 2, 3),
       Field(0x7875, "\x01\x04" + ts::LeBytes(0, 4) + "\x04" + ts::LeBytes(0, 4)) +
           Field(0x5455, "\x01" + ts::LeBytes(kUnix, 4)) + Field(0xCAFE, "") + Ntfs(kTicks, 2, 3),
       2},
      {"a field whose size runs past the extra field ends the walk untouched",
       Field(0x5455, "\x01" + ts::LeBytes(9, 4)) + ts::LeBytes(0x5455, 2) + ts::LeBytes(9, 2) + "\x01" +
           ts::LeBytes(9, 4),
       Field(0x5455, "\x01" + ts::LeBytes(kUnix, 4)) + ts::LeBytes(0x5455, 2) + ts::LeBytes(9, 2) + "\x01" +
           ts::LeBytes(9, 4),
       1},
      {"a trailing piece shorter than a field header is left",
       Field(0x5455, "\x01" + ts::LeBytes(9, 4)) + "\x55\x54\x05",
       Field(0x5455, "\x01" + ts::LeBytes(kUnix, 4)) + "\x55\x54\x05", 1},
      {"empty", "", "", 0},
  };
  for (const auto& row : rows) {
    std::string bytes = row.before;
    EXPECT_EQ(row.changed, ZIP_SetExtraFieldTimes(reinterpret_cast<uint8_t*>(bytes.data()),
                                                   static_cast<int64_t>(bytes.size()), kUnix))
        << row.label;
    EXPECT_EQ(ts::Hex(row.after), ts::Hex(bytes)) << row.label;
  }
}

TEST(ZipModifyEncrypted, DateOfAnEntryWithATimeCheckByteIsRefused) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("secret.txt"), "the secret content\n");
  const struct {
    const char* label;
    std::string command;
  } writers[] = {
      {"written onto a pipe", "zip -q -P pw - secret.txt > enc.zip"},
      {"written into a file", "zip -q -P pw enc.zip secret.txt"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.label);
    const std::string zip = dir.Posix("enc.zip");
    std::remove(zip.c_str());
    ASSERT_EQ(0, ts::Run("cd " + ts::Quote(dir.path()) + " && " + w.command).exitCode);
    const std::string written = ts::ReadFile(zip);
    ASSERT_EQ(0x0009, ts::Le16(written, 6) & 0x0009) << "encrypted, check byte from the time";
    const std::u16string win = PathFromPosix(zip);

    // The UTF-8 flag alone may change; the password still opens the entry.
    ASSERT_EQ(ZIP_OK, _ZIP_ModifyHeader(win, u"secret.txt", -1, 1, 0));
    const std::string flagged = ts::ReadFile(zip);
    EXPECT_EQ(ZIP_FLAG_UTF8, ts::Le16(flagged, 6) & ZIP_FLAG_UTF8);
    EXPECT_EQ(0, ts::Run("unzip -tq -P pw " + ts::Quote(zip)).exitCode);

    // A date is refused, the archive untouched, the reason in the log.
    ts::LogTail log;
    EXPECT_EQ(ZIP_ERR_WRONG_PARAMETER, _ZIP_ModifyHeader(win, u"secret.txt", 1664461858, -1, 0));
    EXPECT_EQ(ZIP_ERR_WRONG_PARAMETER, _ZIP_ModifyHeader(win, u"secret.txt", 1664461858, 0, 0));
    EXPECT_TRUE(
        ts::ZipLogHas(log, 0, "_ZIP_Common (1257)",
                      "ERROR! The date of an encrypted entry whose password check depends on its time "
                      "cannot be changed! >secret.txt< Flags >0x0809<"));
    EXPECT_TRUE(flagged == ts::ReadFile(zip));
    EXPECT_EQ(0, ts::Run("unzip -tq -P pw " + ts::Quote(zip)).exitCode);
  }
}

}  // namespace
