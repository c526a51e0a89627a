// The metadata edits on a fuzzed archive (the input): the input's last byte
// picks a rename of a listed entry to a new name, shorter or longer
// (ZIP_RenameEntry64), a comment for a listed entry (ZIP_SetEntryComment64),
// the archive's comment (ZIP_SetComment64), or a mode for every entry of a
// listed name (ZIP_SetMode64); with nothing listed, the archive's comment.
//
// Invariants: the result is ZIP_OK or a negative code with its message in
// the log; a refusal leaves the file untouched. ZIP_OK on an archive that
// ZIP_ReadEntries read leaves one it reads again, listing in order the same
// entries (stored name, CRC-32 and sizes) but the renamed one's new name;
// every entry whose data verified before verifies after; the comment read
// back is the one set, the mode read back the one asked for. No temporary
// file is left.
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "targets.h"
#include "zip_checks.h"

namespace fz {

int FuzzZipMeta(const uint8_t* data, size_t size) {
  Init();
  if (size == 0 || size > 1 << 16) return 0;
  const std::string original(reinterpret_cast<const char*>(data), size);
  const std::string path = PosixIn("meta.zip");
  const std::u16string zip = WinIn("meta.zip");
  WriteBytes(path, original);

  std::vector<ZipEntry> entries;
  const int32_t listed = ZIP_ReadEntries(zip, &entries);
  if (listed != ZIP_OK) entries.clear();
  const std::vector<SeenEntry> before = ReadSeen(zip, entries);
  const uint8_t pick = data[size - 1];
  const size_t index = entries.empty() ? 0 : (pick / 4) % entries.size();
  const int op = entries.empty() ? 2 : pick % 4;
  // The first entry of the picked one's stored name: the one a name edits.
  size_t first = index;
  for (size_t i = 0; i < index; ++i)
    if (entries[i].NameBytes == entries[index].NameBytes) {
      first = i;
      break;
    }
  std::string text(data[0] % 200, 'c');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 5 + data[0]) % 26);
  const std::string newName = "fz-renamed" + std::string(data[0] % 40, 'n') + ".bin";
  const std::string mode = data[0] % 2 ? "0751" : "u+x,go=r";

  std::vector<SeenEntry> expected = before;
  std::string what;
  int32_t r = ZIP_NOT_OK;
  LogCapture log(3);
  const std::u16string key = entries.empty() ? u"" : ZIP_EntryKey(entries[index]);
  switch (op) {
    case 0:
      what = "rename >" + Utf8(key) + "< to >" + newName + "<";
      r = ZIP_RenameEntry64(zip, key, std::u16string(newName.begin(), newName.end()), 1);
      expected[first].name = newName;
      break;
    case 1:
      what = "comment of >" + Utf8(key) + "<";
      r = ZIP_SetEntryComment64(zip, key, text, 1);
      break;
    case 2:
      what = "archive comment";
      r = ZIP_SetComment64(zip, text);
      break;
    default:
      what = "mode " + mode + " of >" + Utf8(key) + "<";
      r = ZIP_SetMode64(zip, {key}, mode, 1);
      break;
  }
  const std::string label = what + " on " + ShowSeen(before) + " archive " + Hex(original, 512);
  CheckStatus("the metadata edit", r, log.Text(), label);
  FZ_CHECK(!AddTempLeft(), "a temporary file is left, " + label);
  const std::string after = ReadBytes(path);
  if (r != ZIP_OK) {
    FZ_CHECK(after == original,
             "the edit failed with " + std::to_string(r) + " but changed the file, " + label);
    return 0;
  }
  if (listed != ZIP_OK) return 0;

  std::vector<ZipEntry> now;
  FZ_CHECK(ZIP_ReadEntries(zip, &now) == ZIP_OK, "the edited archive cannot be read, " + label);
  const std::vector<SeenEntry> got = ReadSeen(zip, now);
  bool same = got.size() == expected.size();
  for (size_t i = 0; same && i < got.size(); ++i) {
    const SeenEntry& g = got[i];
    const SeenEntry& e = expected[i];
    same = g.name == e.name && g.crc == e.crc && g.uncompr == e.uncompr && g.compr == e.compr &&
           (!e.verified || g.verified);
  }
  FZ_CHECK(same, "the edited archive lists " + ShowSeen(got) + " where " + ShowSeen(expected) + " was due, " + label);
  std::string back;
  if (op == 1) {
    FZ_CHECK(ZIP_ReadEntryComment64(zip, key, 1, &back) == ZIP_OK && back == text,
             "the entry's comment reads back otherwise, " + label);
  } else if (op == 2) {
    FZ_CHECK(ZIP_ReadComment64(zip, &back) == ZIP_OK && back == text,
             "the archive's comment reads back otherwise, " + label);
  } else if (op == 3) {
    for (const ZipEntry& e : now) {
      if (e.NameBytes != entries[index].NameBytes) continue;
      const uint32_t bits = (e.ExternalAttributes >> 16) & 07777;
      FZ_CHECK((e.VersionMadeBy >> 8) == 3 && (mode == "0751" ? bits == 0751 : (bits & 0177) == 0144),
               "the mode reads back otherwise, " + label);
    }
  }
  return 0;
}

}  // namespace fz
