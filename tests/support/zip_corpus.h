// The ZIP test corpus: archives written by outside writers (Info-ZIP zip,
// Python's zipfile, bsdtar) and small hand-made archives for the cases those
// writers never produce, plus two independent readers to check the module
// against: Python's zipfile listing and a minimal parse of the directory.
//
// Everything is made fresh inside a TempDir by each test that asks for it;
// nothing is shipped as binary data. The hand-made archives are built byte by
// byte by BuildZip, which tests may also use for fixtures of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ts {

// ------------------------------------------------------------ hand-made archives
enum class Descriptor { kNone, kSigned, kUnsigned };

struct FixtureEntry {
  std::string name;                      // name bytes of the central header
  std::optional<std::string> localName;  // name bytes of the local header when they differ
  std::string data;                      // stored (method 0) as it is
  uint16_t flags = 0;                    // bit 3 is added when a descriptor follows
  Descriptor descriptor = Descriptor::kNone;
  std::string localExtra;
  std::string centralExtra;
  std::string comment;
  uint16_t dosDate = 0x5539;  // 2022-09-25
  uint16_t dosTime = 0x7000;  // 14:00:00
  // Values written instead of the true ones, in both headers and the descriptor.
  std::optional<uint32_t> crc;
  std::optional<uint32_t> comprSize;
  std::optional<uint32_t> uncomprSize;
  // Written into the central header instead of the true local offset and comment length.
  std::optional<uint32_t> localHeaderOffset;
  std::optional<uint16_t> commentLength;
};

// A stored entry of that name and content, without descriptor or extras.
FixtureEntry Stored(const std::string& name, const std::string& data);

struct FixtureArchive {
  std::vector<FixtureEntry> entries;
  std::string comment;  // archive comment behind the end record
  uint16_t nrOfDisk = 0;
  std::optional<uint16_t> nrOfEntries;       // default: the number of entries
  std::optional<uint16_t> nrOfTotalEntries;  // default: the number of entries
  bool endRecord = true;                     // false: no end record at all
  std::string prefix;                        // in front of the first local part (a stub); offsets count it
  std::string beforeEnd;                     // between the directory and the end record
  std::optional<uint32_t> cdOffset;          // written into the end record instead of the true one
};

// The archive's bytes: the prefix, local parts front to back (with the sizes
// 0 in a local header that is followed by a descriptor), then the directory,
// the bytes before the end record, and the end record.
std::string BuildZip(const FixtureArchive& archive);
uint32_t Crc32(const std::string& bytes);
// A little-endian field of a byte string.
uint16_t Le16(const std::string& bytes, size_t offset);
uint32_t Le32(const std::string& bytes, size_t offset);
uint64_t Le64(const std::string& bytes, size_t offset);
// The low `count` bytes of `v`, little-endian; and the same written over
// `count` bytes of `bytes` at `offset`.
std::string LeBytes(uint64_t v, int count);
void SetLe(std::string* bytes, size_t offset, uint64_t v, int count);

// ---------------------------------------------------------------------- corpus
struct CorpusArchive {
  std::string name;    // label; the file is <name>.zip
  std::string path;    // POSIX path
  std::string writer;  // "zip", "python", "bsdtar" or "hand"
  std::string holds;   // what it holds, in a few words
  // What the edit engine answers (status codes of packer_zip.h):
  int32_t checkStatus = 1;   // mode 1
  int32_t listStatus = 1;    // mode 3
  int32_t entryStatus = 1;   // modes 2, 4 and 6 on each entry the directory names
  bool descriptors = false;  // some entry is followed by a data descriptor
  int entries = 0;           // entries in the directory
};

// Writes every archive of the corpus into `dir`. A writer that fails is
// reported as a test failure and its archive left out.
std::vector<CorpusArchive> MakeZipCorpus(const TempDir& dir);

// ------------------------------------------------------------ independent readers
struct PyZipEntry {
  std::string name;        // as Python decodes it, in UTF-8
  std::string rawName;     // the stored name bytes
  bool rawIsUtf8 = false;  // the stored bytes decode as strict UTF-8
  int64_t fileSize = 0;
  int64_t compressSize = 0;
  uint32_t crc = 0;
  int dateTime[6] = {};  // year, month, day, hour, minute, second
  int64_t headerOffset = 0;
  uint16_t flagBits = 0;
  int compressType = 0;
};
// Python's zipfile.infolist(); false (with the reason) when Python refuses the archive.
bool PythonZipList(const std::string& path, std::vector<PyZipEntry>* entries, std::string* error);
// Python's testzip() and a full read of every entry; empty when all is well.
std::string PythonZipTest(const std::string& path);

struct RawCentralEntry {
  int64_t cdhOffset = 0;
  int64_t cdhSize = 0;  // 46 + name + extra + comment
  uint16_t flags = 0;
  uint16_t modTime = 0;
  uint16_t modDate = 0;
  int64_t localHeaderOffset = 0;
  std::string name;
};
// True when a line the log gained since `tail` was made ends in
// "[<tag>] packer_zip / <location> / <message>"; tag is E, W, I, D or T by level.
bool ZipLogHas(const LogTail& tail, int level, const std::string& location, const std::string& message);

// The directory as the end record (the last "PK\5\6") describes it; empty when there is none.
std::vector<RawCentralEntry> ParseCentralDirectory(const std::string& bytes);

}  // namespace ts
