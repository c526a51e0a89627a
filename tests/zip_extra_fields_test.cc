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

// The time -u and -f compare with: the first UT field that holds an mtime.
TEST(ZipExtraFields, ModificationTimeIsReadFromTheFirstUtFieldHoldingOne) {
  const std::string ut = Field(0x5455, ts::LeBytes(1, 1) + ts::LeBytes(kUnix, 4));
  const struct {
    const char* label;
    std::string extra;
    bool found;
    int64_t time;
  } cases[] = {
      {"none", "", false, 0},
      {"UT alone", ut, true, kUnix},
      {"behind another field", Ntfs(kTicks, 0, 0) + ut, true, kUnix},
      {"UT without mtime flag", Field(0x5455, ts::LeBytes(2, 1) + ts::LeBytes(kUnix, 4)), false, 0},
      {"UT flags only", Field(0x5455, ts::LeBytes(1, 1)), false, 0},
      {"before 1970", Field(0x5455, ts::LeBytes(1, 1) + ts::LeBytes(0xFFFFFFF6u, 4)), true, -10},
      {"cut off", ut.substr(0, ut.size() - 1), false, 0},
      {"length past the end", ts::LeBytes(0x5455, 2) + ts::LeBytes(40, 2) + ut.substr(4), false, 0},
  };
  for (const auto& c : cases) {
    int64_t time = 0;
    EXPECT_EQ(c.found, ZIP_ExtraFieldModTime(c.extra, &time)) << c.label;
    if (c.found) {
      EXPECT_EQ(c.time, time) << c.label;
    }
  }
}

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

namespace {

std::string Ut(uint8_t flags, int64_t mtime) {
  return Field(0x5455, std::string(1, static_cast<char>(flags)) + ts::LeBytes(static_cast<uint64_t>(mtime), 4));
}
std::string UnixOld(int64_t atime, int64_t mtime) {
  return Field(0x5855, ts::LeBytes(static_cast<uint64_t>(atime), 4) + ts::LeBytes(static_cast<uint64_t>(mtime), 4));
}

// The time an extraction dates its file by: UT, then NTFS, then the old Unix
// field, wherever they stand in the extra field; -1 sends it to the DOS time.
TEST(ZipExtraFields, ModificationTimeForExtraction) {
  constexpr int64_t kOther = 1400000000, kThird = 1500000000;
  const uint64_t otherTicks = (kOther + 11644473600ull) * 10000000ull;
  const struct {
    const char* label;
    std::string extra;
    int64_t modified;
  } cases[] = {
      {"nothing", "", -1},
      {"UT alone", Ut(1, kUnix), kUnix},
      {"NTFS alone", Ntfs(kTicks, 0, 0), kUnix},
      {"old Unix alone", UnixOld(kOther, kUnix), kUnix},
      {"UT before the old Unix field behind it", UnixOld(0, kOther) + Ut(1, kUnix), kUnix},
      {"UT before NTFS in front of it", Ntfs(otherTicks, 0, 0) + Ut(3, kUnix), kUnix},
      {"NTFS before the old Unix field", UnixOld(0, kThird) + Ntfs(kTicks, 0, 0), kUnix},
      {"UT without its mtime flag gives way", Ut(2, kOther) + UnixOld(0, kUnix), kUnix},
      {"a UT field too short for its mtime", Field(0x5455, "\x01\x01\x02"), -1},
      {"a field that runs past the end stops the walk", Ut(1, kUnix).substr(0, 7), -1},
      {"unknown fields are stepped over", Field(0x7875, "\x01\x04\xE8\x03\x00\x00") + Ut(1, kUnix), kUnix},
  };
  for (const auto& t : cases) EXPECT_EQ(ZIP_ExtraFieldModified(t.extra), t.modified) << t.label;
}

}  // namespace
