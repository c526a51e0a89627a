// The 64-bit edits on a fuzzed archive (the input): the input's last byte
// picks a removal of every entry of a listed name (ZIP_RemoveEntries64), an
// addition under a new name or a replace of a listed name (ZIP_AddEntries64,
// from memory), or a copy of a listed entry within the archive
// (ZIP_CopyEntry64); with nothing listed, a removal of a name it does not
// hold.
//
// Invariants: the result is ZIP_OK or a negative code with its message in
// the log; a refusal leaves the file untouched. ZIP_OK on an archive that
// ZIP_ReadEntries read leaves one it reads again, listing in order exactly
// the entries the edit promised (by stored name, CRC-32 and sizes): the
// others of the name gone, the new entry once, in the place of the first
// of its name or last; every entry whose data verified before verifies
// after, and the new one verifies. No temporary file is left.
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "targets.h"
#include "zip_checks.h"

namespace fz {

namespace {

constexpr int32_t kDate = 1664461858;  // 2022-09-29 14:30:58

}  // namespace

int FuzzZipWide(const uint8_t* data, size_t size) {
  Init();
  if (size == 0 || size > 1 << 16) return 0;
  const std::string original(reinterpret_cast<const char*>(data), size);
  const std::string path = PosixIn("wide.zip");
  const std::u16string zip = WinIn("wide.zip");
  WriteBytes(path, original);

  std::vector<ZipEntry> entries;
  const int32_t listed = ZIP_ReadEntries(zip, &entries);
  if (listed != ZIP_OK) entries.clear();
  const std::vector<SeenEntry> before = ReadSeen(zip, entries);
  const uint8_t pick = data[size - 1];
  const size_t index = entries.empty() ? 0 : (pick / 4) % entries.size();
  const int op = entries.empty() ? 0 : pick % 4;
  std::string payload(1 + data[0] % 300, 'w');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7 + data[0]) % 26);

  // What the edit does, and the listing it promises.
  std::vector<SeenEntry> expected;
  std::string what;
  int32_t r = ZIP_NOT_OK;
  LogCapture log(3);
  if (op == 0 || op == 3) {
    // Removal, or a copy of the entry over every entry of its name.
    const std::u16string key = entries.empty() ? u"not-in-the-archive.txt" : ZIP_EntryKey(entries[index]);
    what = (op == 0 ? "remove >" : "copy within >") + Utf8(key) + "<";
    r = op == 0 ? ZIP_RemoveEntries64(zip, {key}, 1) : ZIP_CopyEntry64(zip, zip, key, 1);
    if (!entries.empty()) {
      const std::string& bytes = entries[index].NameBytes;
      bool placed = false;
      for (size_t i = 0; i < before.size(); ++i) {
        if (before[i].name != bytes) {
          expected.push_back(before[i]);
        } else if (op == 3 && !placed) {
          // The copy: the first entry of the name as stored, which is the
          // one picked or an earlier of its bytes.
          size_t first = 0;
          while (before[first].name != bytes) ++first;
          expected.push_back(before[first]);
          placed = true;
        }
      }
    }
  } else {
    // An addition under a new name, or a replace of the entry's name.
    const std::u16string name = op == 1 ? u"fz-new.bin" : ZIP_EntryKey(entries[index]);
    what = "add >" + Utf8(name) + "<";
    std::vector<ZipAddSource> sources(1);
    sources[0].Name = name;
    sources[0].Memory = reinterpret_cast<const uint8_t*>(payload.data());
    sources[0].MemorySize = static_cast<int64_t>(payload.size());
    sources[0].FileDateTime = kDate;
    r = ZIP_AddEntries64(zip, sources, 1);
    const std::string bytes = op == 1 ? std::string("fz-new.bin") : entries[index].NameBytes;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    const SeenEntry added{bytes, crc, -1, static_cast<int64_t>(payload.size()), true};
    bool placed = false;
    for (const SeenEntry& e : before) {
      if (e.name != bytes) {
        expected.push_back(e);
      } else if (!placed) {
        expected.push_back(added);
        placed = true;
      }
    }
    if (!placed) expected.push_back(added);
  }
  const std::string label = what + " on " + ShowSeen(before) + " archive " + Hex(original, 512);
  CheckStatus("the 64-bit edit", r, log.Text(), label);
  FZ_CHECK(!AddTempLeft(), "a temporary file is left, " + label);
  const std::string after = ReadBytes(path);
  if (r != ZIP_OK) {
    FZ_CHECK(after == original,
             "the edit failed with " + std::to_string(r) + " but changed the file, " + label);
    return 0;
  }
  FZ_CHECK(!entries.empty() || op != 0, "a removal of a name the archive does not hold succeeded, " + label);
  if (listed != ZIP_OK) return 0;

  std::vector<ZipEntry> now;
  FZ_CHECK(ZIP_ReadEntries(zip, &now) == ZIP_OK, "the edited archive cannot be read, " + label);
  const std::vector<SeenEntry> got = ReadSeen(zip, now);
  bool same = got.size() == expected.size();
  for (size_t i = 0; same && i < got.size(); ++i) {
    const SeenEntry& g = got[i];
    const SeenEntry& e = expected[i];
    same = g.name == e.name && g.crc == e.crc && g.uncompr == e.uncompr &&
           (e.compr < 0 || g.compr == e.compr) && (!e.verified || g.verified);
  }
  FZ_CHECK(same, "the edited archive lists " + ShowSeen(got) + " where " + ShowSeen(expected) + " was due, " + label);
  return 0;
}

}  // namespace fz
