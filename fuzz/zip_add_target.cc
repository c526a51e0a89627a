// _ZIP_AddFileFromX from memory on a fuzzed archive (the input), twice on
// copies of it: once under a name the archive does not hold (append) and
// once under a name the listing names (replace, picked by the input's last
// byte). The payload's length comes from the input's first byte.
//
// Invariants: the result is ZIP_OK or a negative code with its message in
// the log; a refusal leaves an existing archive as it was, and ZIP_OK on one
// needs a directory that ends at its end record as the end record says and
// no ZIP64 locator. ZIP_OK on an archive that listed n entries, with a directory that
// agrees with its end record, leaves one that mode 1 accepts and mode 3
// lists with n + 1 entries (append, the new one last) or n (replace, in the
// replaced entry's place, and refused when the replaced entry's range holds
// another entry's local header); the other entries are listed as before and their
// local parts are unchanged; the new entry carries the payload's size and
// CRC and inflates to the payload. The temporary archive is gone however the
// addition ended. An empty file becomes a one-entry archive.
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/text.h"
#include "targets.h"
#include "zip_checks.h"

namespace fz {

namespace {

constexpr int32_t kDate = 1664461858;  // 2022-09-29 14:30:58

// A temporary archive of the addition in the scratch folder, which is also
// the private temporary folder: made beside a new target or for an existing one.
bool TempArchiveLeft() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(PosixIn(""), ec))
    if (entry.path().filename().string().rfind("add.zip_AddFileTemp-", 0) == 0) return true;
  return false;
}

std::string Payload(uint8_t seed) {
  std::string s;
  const size_t n = 1 + seed % 200;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>("fuzz payload "[i % 13] + (i / 13) % 3);
  return s;
}

void CheckNewEntry(const std::u16string& zip, const std::u16string& name, const std::string& payload,
                   const std::string& label) {
  MoveEntryData d;
  FZ_CHECK(ZipMoveData(zip, name, &d) == ZIP_OK, "mode 4 does not find the added entry, " + label);
  const std::string bytes = ReadBytes(PosixIn("add.zip"));
  CheckMoveData(d, bytes, label);
  FZ_CHECK(d.UncomprSize == static_cast<int32_t>(payload.size()), "the added entry's size, " + label);
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
  FZ_CHECK(static_cast<uint32_t>(d.CRC32) == static_cast<uint32_t>(crc), "the added entry's CRC, " + label);
  FZ_CHECK(d.ComprSize >= 0 &&
               static_cast<uint64_t>(d.DataOffset) + static_cast<uint64_t>(d.ComprSize) <= bytes.size(),
           "the added entry's data lies outside the file, " + label);
  const std::string stored =
      bytes.substr(static_cast<size_t>(d.DataOffset), static_cast<size_t>(d.ComprSize));
  std::string unpacked = stored;
  if (d.Method == 8) {
    unpacked.assign(payload.size() + 1, '\0');
    const int32_t n = ZLIB_InflatePayload(
        reinterpret_cast<const uint8_t*>(stored.data()), static_cast<uint32_t>(stored.size()),
        reinterpret_cast<uint8_t*>(unpacked.data()), static_cast<uint32_t>(unpacked.size()), -15);
    FZ_CHECK(n >= 0, "the added entry does not inflate: " + std::to_string(n) + ", " + label);
    unpacked.resize(static_cast<size_t>(n));
  }
  FZ_CHECK(unpacked == payload, "the added entry's content differs from the payload, " + label);
}

void AddOnce(const std::string& original, const ListResult& list, const std::u16string& name, bool replace,
             uint8_t seed) {
  const std::string path = PosixIn("add.zip");
  const std::u16string zip = WinIn("add.zip");
  WriteBytes(path, original);
  size_t index = list.entries.size();
  for (size_t k = 0; k < list.entries.size(); ++k)
    if (TextToLower(list.entries[k].Filename) == TextToLower(name)) {
      index = k;
      break;
    }
  const std::vector<LocalPart> parts =
      list.status == ZIP_OK ? LocalParts(zip, original, list, index) : std::vector<LocalPart>{};
  const std::string payload = Payload(seed);
  const std::string label = std::string(replace ? "replace" : "append") + " >" + Utf8(name) + "< (" +
                            std::to_string(payload.size()) + " bytes) in " + ShowList(list) + " archive " +
                            Hex(original, 512);

  MoveEntryData replaced;
  const bool covers = replace && ZipMoveData(zip, name, &replaced) == ZIP_OK &&
                      RangeHoldsOtherEntry(replaced, index, original);

  LogCapture log(3);
  const int32_t r = _ZIP_AddFileFromX(zip, reinterpret_cast<const uint8_t*>(payload.data()),
                                      static_cast<int32_t>(payload.size()), u"", name, kNoFile, kDate);
  CheckStatus("_ZIP_AddFileFromX", r, log.Text(), label);
  FZ_CHECK(!TempArchiveLeft(), "the temporary archive is left, " + label);
  if (r != ZIP_OK) {
    // Everything is checked before the target is written: a refusal leaves it as it was.
    FZ_CHECK(original.empty() || ReadBytes(path) == original,
             "_ZIP_AddFileFromX failed with " + std::to_string(r) + " but changed the archive, " + label);
    return;
  }
  FZ_CHECK(original.empty() || EditableLayout(original),
           "_ZIP_AddFileFromX edited an archive whose layout disagrees, " + label);
  FZ_CHECK(!covers,
           "the replaced entry's range holds another entry's local header, yet it was overwritten, " + label);

  LogCapture logAfter(3);
  const ListResult now = ZipList(zip);
  if (original.empty()) {
    FZ_CHECK(ZipCheck(zip) == ZIP_OK && now.status == ZIP_OK && now.entries.size() == 1,
             "an empty file did not become a one-entry archive: " + ShowList(now));
    CheckNewEntry(zip, name, payload, label);
    return;
  }
  if (list.status != ZIP_OK || ZipCheck(zip) != ZIP_OK) {
    FZ_CHECK(list.status != ZIP_OK, "mode 1 refuses the archive after adding, " + label);
    return;
  }
  // Only a directory that agrees with its end record lists predictably.
  if (!DirectoryConsistent(original, list.entries.size())) return;
  const size_t expected = list.entries.size() + (index == list.entries.size() ? 1 : 0);
  FZ_CHECK(now.status == ZIP_OK && now.entries.size() == expected,
           "mode 3 after adding: " + ShowList(now) + ", " + label);
  const size_t at = index == list.entries.size() ? expected - 1 : index;
  FZ_CHECK(now.entries[at].Filename == name,
           "the new entry is not at " + std::to_string(at + 1) + ": " + ShowList(now) + ", " + label);
  for (size_t i = 0; i < list.entries.size(); ++i)
    if (i != index)
      FZ_CHECK(SameEntry(list.entries[i], now.entries[i]),
               "entry " + std::to_string(i + 1) + " changed by adding: " + ShowList(now) + ", " + label);
  CheckLocalPartsKept(parts, ReadBytes(path), label);
  CheckNewEntry(zip, name, payload, label);
}

}  // namespace

int FuzzZipAdd(const uint8_t* data, size_t size) {
  Init();
  if (size > 1 << 16) return 0;
  const std::string original(reinterpret_cast<const char*>(data), size);
  WriteBytes(PosixIn("add.zip"), original);
  const ListResult list = ZipList(WinIn("add.zip"));
  const uint8_t seed = size ? data[0] : 0;
  // A name no listed entry has, also not in another letter case.
  std::u16string fresh = u"fuzz-new.bin";
  for (int n = 0;; ++n) {
    bool taken = false;
    for (const EntryInfo& e : list.entries) taken = taken || TextToLower(e.Filename) == TextToLower(fresh);
    if (!taken) break;
    fresh = u"fuzz-new-" + TextFromInt(n) + u".bin";
  }
  AddOnce(original, list, fresh, false, seed);
  if (!list.entries.empty())
    AddOnce(original, list, list.entries[data[size - 1] % list.entries.size()].Filename, true, seed);
  return 0;
}

}  // namespace fz
