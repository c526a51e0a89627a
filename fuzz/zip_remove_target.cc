// _ZIP_Remove on a fuzzed archive (the input), removing an entry the listing
// names (picked by the input's last byte), or a name it does not hold.
//
// Invariants: the result is ZIP_OK or a negative code with its message in
// the log; a refusal leaves the file untouched; ZIP_OK leaves an archive that
// mode 1 accepts with one entry fewer in its end record, the file shorter by
// exactly the entry's two ranges, which hold no other entry's local header,
// in an archive whose directory ends at its end record as the end record says.
// On an archive whose directory agrees with
// its end record and listed n > 1 entries, mode 3 then lists the same
// entries less the removed one, and every other entry's local part stands,
// byte for byte, where its central header now points.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/text.h"
#include "targets.h"
#include "zip_checks.h"

namespace fz {

int FuzzZipRemove(const uint8_t* data, size_t size) {
  Init();
  if (size == 0 || size > 1 << 16) return 0;
  const std::string original(reinterpret_cast<const char*>(data), size);
  const std::string path = PosixIn("remove.zip");
  const std::u16string zip = WinIn("remove.zip");
  WriteBytes(path, original);

  const int32_t check = ZipCheck(zip);
  const ListResult list = ZipList(zip);
  std::u16string name = u"not-in-the-archive.txt";
  size_t index = list.entries.size();
  if (!list.entries.empty() && data[size - 1] % 8 != 7) {
    index = data[size - 1] % list.entries.size();
    name = list.entries[index].Filename;
    // The operation removes the first entry of that name, compared without case.
    for (size_t k = 0; k < index; ++k)
      if (TextToLower(list.entries[k].Filename) == TextToLower(name)) {
        index = k;
        break;
      }
  }
  MoveEntryData move;
  const int32_t located = ZipMoveData(zip, name, &move);
  const std::vector<LocalPart> parts =
      list.status == ZIP_OK ? LocalParts(zip, original, list, index) : std::vector<LocalPart>{};
  const std::string label =
      "remove >" + Utf8(name) + "< from " + ShowList(list) + " archive " + Hex(original, 512);

  LogCapture log(3);
  const int32_t r = _ZIP_Remove(zip, name, kNoFile);
  CheckStatus("_ZIP_Remove", r, log.Text(), label);
  const std::string after = ReadBytes(path);
  if (r != ZIP_OK) {
    FZ_CHECK(after == original,
             "_ZIP_Remove failed with " + std::to_string(r) + " but changed the file, " + label);
    return 0;
  }
  FZ_CHECK(located == ZIP_OK, "_ZIP_Remove succeeded where mode 4 fails, " + label);
  FZ_CHECK(EditableLayout(original), "_ZIP_Remove edited an archive whose layout disagrees, " + label);
  FZ_CHECK(!RangeHoldsOtherEntry(move, index, original),
           "_ZIP_Remove cut a range that holds another entry's local header, " + label);
  // The last entry gone, the archive is what stood in front of it and the
  // end record, counting no entry at offset 0, with its comment and nothing
  // behind that.
  const size_t eocd = ChosenEndRecord(original);
  if (eocd != std::string::npos && Le16(original, eocd + 8) == 1) {
    std::string expected = original.substr(0, static_cast<size_t>(move.LFHOffset)) +
                           original.substr(eocd, 22 + Le16(original, eocd + 20));
    const size_t at = static_cast<size_t>(move.LFHOffset);
    for (size_t k = 8; k < 20; ++k) expected[at + k] = '\0';
    FZ_CHECK(after == expected, "the emptied archive is not its front and an empty end record, " + label);
    return 0;
  }
  // The entry's two ranges go, and with them the bytes of no entry (if any)
  // up to the next local header.
  FZ_CHECK(
      after.size() + static_cast<size_t>(move.CDHSize) + static_cast<size_t>(move.LFHSize) <= original.size(),
      "the file did not shrink by the entry's two ranges, " + label);
  const size_t cut = original.size() - after.size() - static_cast<size_t>(move.CDHSize);
  if (cut > static_cast<size_t>(move.LFHSize)) {
    const size_t next = static_cast<size_t>(move.LFHOffset) + cut;
    FZ_CHECK(next + 4 <= original.size() && original.compare(next, 4, std::string("PK\x03\x04", 4)) == 0,
             "the removal cut more than the entry, up to no local header, " + label);
    FZ_CHECK(!RangeHoldsOtherEntry(MoveEntryData{move.CDHOffset, move.CDHSize, move.LFHOffset,
                                                 static_cast<int32_t>(cut), 0, 0, 0, 0, 0},
                                   index, original),
             "the removal cut the bytes of no entry and another entry's local header, " + label);
  }
  if (check != ZIP_OK || list.status != ZIP_OK) return 0;

  LogCapture logAfter(3);
  FZ_CHECK(ZipCheck(zip) == ZIP_OK, "mode 1 refuses the archive after the removal, " + label);
  FZ_CHECK(Le16(after, ChosenEndRecord(after) + 8) + 1 ==
               Le16(original, ChosenEndRecord(original) + 8),
           "the end record does not count one entry less, " + label);
  // The walk always reads a first header, also of an empty directory; and
  // only a directory that agrees with its end record lists predictably.
  if (list.entries.size() == 1 || !DirectoryConsistent(original, list.entries.size())) return 0;
  const ListResult now = ZipList(zip);
  FZ_CHECK(now.status == ZIP_OK && now.entries.size() + 1 == list.entries.size(),
           "mode 3 after the removal: " + ShowList(now) + ", " + label);
  for (size_t i = 0, k = 0; i < list.entries.size(); ++i) {
    if (i == index) continue;
    FZ_CHECK(SameEntry(list.entries[i], now.entries[k]),
             "entry " + std::to_string(i + 1) + " changed by the removal: " + ShowList(now) + ", " + label);
    ++k;
  }
  std::vector<LocalPart> moved = parts;
  for (LocalPart& p : moved)
    if (p.index > index) --p.index;
  CheckLocalPartsKept(moved, after, label);
  return 0;
}

}  // namespace fz
