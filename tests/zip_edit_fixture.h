// Shared checks of the in-place editing tests (removal, copy, adding): the
// verdicts of the outside readers, an independent view of an archive's
// parts, and the file's identity on disk.
//
// The view of the parts does not use the module: each local part runs from
// its LocalHeaderOffset to the next one, or to the directory, which is what
// an archive written front to back holds.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "modules/common_string/common_string.h"
#include "modules/packer_zip/packer_zip.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"

namespace zt {

// Adds `size` bytes of fixed noise (seeded by the size) as the entry `name`.
inline int32_t AddNoise(const std::u16string& zip, const char16_t* name, size_t size, int32_t date) {
  const std::string payload = ts::Noise(size, static_cast<uint32_t>(size));
  return _ZIP_AddFileFromX(zip, reinterpret_cast<const uint8_t*>(payload.data()),
                           static_cast<int32_t>(payload.size()), u"", name, kNoFile, date);
}

// Copies the entry `name` of `source` into `target`, replacing the entry
// `*replace` when it is given, appending otherwise.
inline int32_t CopyEntryInto(const std::u16string& target, const std::u16string& source, const char16_t* name,
                             const std::u16string* replace) {
  MoveEntryData entry;
  ZipModeArgs find;
  find.EntryData = &entry;
  if (_ZIP_Common(source, PKZIP_Mode_GetMoveEntryData, name, 0, find, kNoFile) != ZIP_OK) return ZIP_NOT_OK;
  ZipModeArgs copy;
  copy.EntryData = &entry;
  copy.ReplaceFilename = replace;
  return _ZIP_Common(target, PKZIP_Mode_CopyEntry_File2File, source, 0, copy, kNoFile);
}

// Which outside readers accept the archive. unzip calls an archive without
// entries a warning (exit 1); that is accepted here as it is by the others.
struct ReaderVerdicts {
  bool unzip = false, ziptool = false, sevenZip = false, bsdtarStream = false, python = false;
  std::string details;
};

inline ReaderVerdicts OutsideReaders(const std::string& path) {
  ReaderVerdicts v;
  const std::string q = ts::Quote(path);
  const auto unzip = ts::Run("unzip -tq " + q);
  v.unzip =
      unzip.exitCode == 0 || (unzip.exitCode == 1 && unzip.out.find("zipfile is empty") != std::string::npos);
  const auto ziptool = ts::Run("ziptool -c " + q + " get_num_entries 0");
  v.ziptool = ziptool.exitCode == 0;
  const auto seven = ts::Run("7zz t " + q);
  v.sevenZip = seven.exitCode == 0;
  // The streaming reader sees only local headers and data descriptors.
  const auto stream = ts::Run("cat " + q + " | bsdtar -xOf - > /dev/null");
  v.bsdtarStream = stream.exitCode == 0;
  const std::string py = ts::PythonZipTest(path);
  v.python = py.empty();
  v.details = "unzip: " + unzip.out + "\nziptool: " + ziptool.out + "\n7zz: " + seven.out +
              "\nbsdtar: " + stream.out + "\npython: " + py;
  return v;
}

// Every reader that accepted `before` accepts `after`; Python and unzip must
// accept `after` in any case.
inline void ExpectReadersStillAccept(const ReaderVerdicts& before, const std::string& after) {
  const ReaderVerdicts v = OutsideReaders(after);
  EXPECT_TRUE(v.unzip) << v.details;
  EXPECT_TRUE(v.python) << v.details;
  if (before.ziptool) {
    EXPECT_TRUE(v.ziptool) << v.details;
  }
  if (before.sevenZip) {
    EXPECT_TRUE(v.sevenZip) << v.details;
  }
  if (before.bsdtarStream) {
    EXPECT_TRUE(v.bsdtarStream) << v.details;
  }
}

struct EndRecord {
  int64_t offset = -1;
  uint16_t nrOfDisk = 0, entries = 0, totalEntries = 0;
  int64_t cdSize = 0, cdOffset = 0;
  std::string comment;
};

inline EndRecord ReadEnd(const std::string& bytes) {
  EndRecord e;
  const size_t at = bytes.rfind(std::string("PK\x05\x06", 4));
  if (at == std::string::npos || at + 22 > bytes.size()) return e;
  e.offset = static_cast<int64_t>(at);
  e.nrOfDisk = ts::Le16(bytes, at + 4);
  e.entries = ts::Le16(bytes, at + 8);
  e.totalEntries = ts::Le16(bytes, at + 10);
  e.cdSize = ts::Le32(bytes, at + 12);
  e.cdOffset = ts::Le32(bytes, at + 16);
  e.comment = bytes.substr(at + 22);
  return e;
}

// One entry as the directory and the layout describe it.
struct Part {
  std::string name;             // stored name bytes
  int64_t localOffset = 0;      // LocalHeaderOffset
  int64_t localExtent = 0;      // up to the next local part or the directory
  std::string local;            // the local part's bytes
  std::string centralNoOffset;  // the central header with its offset field blanked
};

inline std::vector<Part> Parts(const std::string& bytes) {
  std::vector<Part> parts;
  const EndRecord end = ReadEnd(bytes);
  const auto central = ts::ParseCentralDirectory(bytes);
  std::vector<int64_t> starts;
  for (const auto& c : central) starts.push_back(c.localHeaderOffset);
  std::sort(starts.begin(), starts.end());
  for (const auto& c : central) {
    Part p;
    p.name = c.name;
    p.localOffset = c.localHeaderOffset;
    auto next = std::upper_bound(starts.begin(), starts.end(), c.localHeaderOffset);
    const int64_t stop = next == starts.end() ? end.cdOffset : *next;
    p.localExtent = stop - c.localHeaderOffset;
    p.local = bytes.substr(static_cast<size_t>(p.localOffset), static_cast<size_t>(p.localExtent));
    p.centralNoOffset = bytes.substr(static_cast<size_t>(c.cdhOffset), static_cast<size_t>(c.cdhSize));
    p.centralNoOffset.replace(42, 4, 4, '\0');
    parts.push_back(p);
  }
  return parts;
}

// The name as the module decodes it: UTF-8 when flagged or well-formed, else Windows-1252.
inline std::u16string ModuleName(const std::string& raw, uint16_t flags) {
  const bool utf8 = (flags & 0x0800) != 0 || CMSTR_IsUTF8Mem(reinterpret_cast<const uint8_t*>(raw.data()),
                                                             static_cast<int32_t>(raw.size()));
  return utf8 ? TextFromUtf8(raw) : TextFromAnsi(raw);
}

// The file's number on its volume (the inode; on Windows the file index),
// as the file layer and its trace seam give it; 0 when it cannot be opened.
inline uint64_t Inode(const std::string& path) {
  ScopedFile file(FileOpenRead(PathFromPosix(path), kShareRead | kShareWrite | kShareDelete));
  FileIdentity identity;
  return file.get() != kNoFile && FileGetIdentity(file.get(), &identity) ? identity.inode : 0;
}

// Python's view of one entry's content, as hex-free bytes.
inline std::string PythonRead(const std::string& archive, const std::string& name) {
  const auto r = ts::Run("python3 -c " +
                         ts::Quote("import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n"
                                   "sys.stdout.buffer.write(z.read(sys.argv[2]))") +
                         " " + ts::Quote(archive) + " " + ts::Quote(name) + " 2>/dev/null");
  return r.exitCode == 0 ? r.out : "<python could not read " + name + ">";
}

// Additions of a memory block to a missing or empty target, as the tests of
// a new archive's creation make them, and what they leave in the folder.
inline constexpr int32_t kAddDate = 1664461858;  // 2022-09-29 14:30:58

inline int32_t AddMemory(const std::string& zip, const std::string& data, const std::u16string& name) {
  return _ZIP_AddFileFromX(PathFromPosix(zip), reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<int32_t>(data.size()), u"", name, kNoFile, kAddDate);
}

// Files of the temporary archives in the folder; empty when none is left.
inline std::string Leftovers(const std::string& folder) {
  std::string left;
  for (const auto& entry : std::filesystem::directory_iterator(ts::FsPath(folder))) {
    const std::string name = entry.path().filename().string();
    if (name.find("_AddFileTemp") != std::string::npos) left += name + " ";
  }
  return left;
}

// An addition to `target` where a folder stands (there from the start, or
// appearing while the archive is made) is refused as a write failure, said
// in the log, and leaves the folder empty and no temporary archive behind.
inline void ExpectFolderRefusesTheAddition(const std::string& target, const std::string& folder) {
  ts::LogTail log;
  EXPECT_EQ(ZIP_ERR_WRITE_FILE, AddMemory(target, "my data", u"mine.txt"));
  EXPECT_TRUE(ts::ZipLogHas(log, 0, "_ZIP_AddFileFromX (2153)",
                            "ERROR! Couldn't create zip file >" + TextToUtf8(PathFromPosix(target)) + "<"));
  EXPECT_TRUE(std::filesystem::is_directory(ts::FsPath(target)));
  EXPECT_TRUE(std::filesystem::is_empty(ts::FsPath(target)));
  EXPECT_EQ("", Leftovers(folder));
}

}  // namespace zt
