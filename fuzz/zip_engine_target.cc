// The edit engine _ZIP_Common in modes 1, 2, 3, 4 and 6 on a fuzzed archive.
// The input is the archive itself; the entry asked for is one the listing
// names (picked by the input's last byte) and the date and UTF-8 argument of
// mode 6 come from the input's length and first byte.
//
// Invariants: every result is ZIP_OK or a negative code with its message in
// the log; modes 1 to 4 leave the file as it was; mode 4 reports ranges that
// describe the archive's bytes; mode 2 succeeding implies mode 4 succeeding;
// mode 6 never changes the length, changes nothing when it fails, succeeds
// only on an archive whose directory ends at its end record as the end record
// says, and when it succeeds changes only the date, time, flags and (from the
// descriptor) CRC and sizes of the two headers and, with a new date, the
// modification times of their extra fields, leaving an archive that lists as before.
#include <string>

#include "fuzz_support.h"
#include "modules/packer_zip/extra_fields.h"
#include "platform/clock.h"
#include "targets.h"
#include "zip_checks.h"

namespace fz {

namespace {

// Byte offsets inside the two fixed parts that mode 6 may rewrite.
bool Mode6MayChange(bool local, size_t offsetInHeader) {
  if (local)
    return (offsetInHeader >= 6 && offsetInHeader < 8) || (offsetInHeader >= 10 && offsetInHeader < 26);
  return (offsetInHeader >= 8 && offsetInHeader < 10) || (offsetInHeader >= 12 && offsetInHeader < 16);
}

}  // namespace

int FuzzZipEngine(const uint8_t* data, size_t size) {
  Init();
  if (size > 1 << 16) return 0;
  const std::string original(reinterpret_cast<const char*>(data), size);
  const std::string path = PosixIn("engine.zip");
  const std::u16string zip = WinIn("engine.zip");
  WriteBytes(path, original);
  const std::string label = "archive " + Hex(original, 512);

  LogCapture log(3);
  const int32_t r1 = ZipCheck(zip);
  CheckStatus("mode 1", r1, log.Text(), label);

  LogCapture log3(3);
  const ListResult list = ZipList(zip);
  CheckStatus("mode 3", list.status, log3.Text(), label);
  for (size_t i = 0; i < list.entries.size(); ++i) {
    FZ_CHECK(list.entries[i].EntryNumber == static_cast<int32_t>(i + 1), "mode 3 numbering, " + label);
    FZ_CHECK(list.entries[i].IsEmpty == (list.entries[i].ComprSize == 0 ? 1 : 0), "mode 3 IsEmpty, " + label);
  }
  FZ_CHECK(list.status != ZIP_OK || r1 == ZIP_OK, "mode 3 succeeded where mode 1 failed, " + label);

  std::u16string name = u"a.txt";
  if (!list.entries.empty()) name = list.entries[data[size - 1] % list.entries.size()].Filename;
  const std::string nameLabel = " entry >" + Utf8(name) + "< " + label;

  LogCapture log2(3);
  const int32_t r2 = _ZIP_Common(zip, PKZIP_Mode_CheckEntry, name, 0, ZipModeArgs{}, kNoFile);
  CheckStatus("mode 2", r2, log2.Text(), nameLabel);

  LogCapture log4(3);
  MoveEntryData move;
  const int32_t r4 = ZipMoveData(zip, name, &move);
  CheckStatus("mode 4", r4, log4.Text(), nameLabel);
  if (r4 == ZIP_OK) CheckMoveData(move, original, nameLabel);
  FZ_CHECK(r2 != ZIP_OK || r4 == ZIP_OK, "mode 2 succeeded, mode 4 failed, " + nameLabel);
  FZ_CHECK(ReadBytes(path) == original, "a reading mode changed the archive, " + nameLabel);

  // Mode 6 on a copy of its own.
  const std::string path6 = PosixIn("engine6.zip");
  const std::u16string zip6 = WinIn("engine6.zip");
  WriteBytes(path6, original);
  ZipModeArgs args;
  static const int32_t kDates[] = {-1, 0, 315532800, 1664461858, 2147483647, -5};
  args.FileDateTime = kDates[size % 6];
  static const int32_t kUtf8[] = {-1, 0, 1, 5};
  args.UTF8 = kUtf8[data[0] % 4];
  const std::string label6 =
      "mode 6 date " + std::to_string(args.FileDateTime) + " utf8 " + std::to_string(args.UTF8) + nameLabel;
  LogCapture log6(3);
  const int32_t r6 = _ZIP_Common(zip6, PKZIP_Mode_ModifyHeader, name, 0, args, kNoFile);
  CheckStatus("mode 6", r6, log6.Text(), label6);
  const std::string after = ReadBytes(path6);
  FZ_CHECK(after.size() == original.size(), "mode 6 changed the length, " + label6);
  if (r6 != ZIP_OK) {
    FZ_CHECK(after == original, "mode 6 failed but changed the archive, " + label6);
    return 0;
  }
  FZ_CHECK(r4 == ZIP_OK, "mode 6 succeeded on an entry mode 4 refused, " + label6);
  FZ_CHECK(EditableLayout(original), "mode 6 wrote into an archive whose layout disagrees, " + label6);
  // With a new date, the time fields of both extra fields follow it; the
  // extra fields must then read as the patcher makes them of the old ones.
  std::string expected = original;
  if (args.FileDateTime != -1) {
    uint16_t dosDate = 0, dosTime = 0;
    _ZIP_DateToDosDateTime(args.FileDateTime, &dosDate, &dosTime);
    const ZipDateParts p = ZIP_DateParts(_ZIP_DosDateTimeToDate(dosDate, dosTime));
    const int64_t unixTime =
        ClockTimeFromLocal(LocalDateTime{p.year, p.month, p.day, p.hour, p.minute, p.second});
    const size_t extras[2] = {static_cast<size_t>(move.LFHOffset) + 30 + Le16(original, move.LFHOffset + 26),
                              static_cast<size_t>(move.CDHOffset) + 46 + Le16(original, move.CDHOffset + 28)};
    const uint16_t lengths[2] = {Le16(original, move.LFHOffset + 28), Le16(original, move.CDHOffset + 30)};
    for (int k = 0; k < 2; ++k) {
      if (unixTime != -1 && extras[k] + lengths[k] <= expected.size())
        ZIP_SetExtraFieldTimes(reinterpret_cast<uint8_t*>(expected.data()) + extras[k], lengths[k],
                                unixTime);
    }
  }
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == expected[i]) continue;
    const int64_t at = static_cast<int64_t>(i);
    const bool inLocal = at >= move.LFHOffset && at < static_cast<int64_t>(move.LFHOffset) + 30;
    const bool inCentral = at >= move.CDHOffset && at < static_cast<int64_t>(move.CDHOffset) + 46;
    const bool allowed = (inLocal && Mode6MayChange(true, static_cast<size_t>(at - move.LFHOffset))) ||
                         (inCentral && Mode6MayChange(false, static_cast<size_t>(at - move.CDHOffset)));
    FZ_CHECK(allowed, "mode 6 changed byte " + std::to_string(i) + " outside the header fields, " + label6);
  }
  LogCapture logAfter(3);
  FZ_CHECK(ZipCheck(zip6) == r1, "mode 1 answers differently after mode 6, " + label6);
  const ListResult list6 = ZipList(zip6);
  FZ_CHECK(list6.status == list.status && list6.entries.size() == list.entries.size(),
           "mode 3 lists differently after mode 6: " + ShowList(list6) + " before " + ShowList(list) + ", " +
               label6);
  return 0;
}

}  // namespace fz
