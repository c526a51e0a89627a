// Record readers: signature checks in files and memory, entry names with
// their decoding rule, and the data descriptor locator with its candidates.
#include <gtest/gtest.h>

#include <string>

#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/zip_corpus.h"

namespace {

// Owns one read handle for a scope. The constructor does not report a failed open, so a test that
// depends on the file asks FileIsOpen itself. Tests declare it after their TempDir, so the handle
// is closed before the directory object is destroyed.
struct OpenFile {
  explicit OpenFile(const std::u16string& path) : handle(FileOpenRead(path, kShareRead)) {}
  ~OpenFile() {
    if (FileIsOpen(handle)) FileClose(handle);
  }
  FileHandle handle;
};

std::string Le32Bytes(uint32_t v) { return ts::LeBytes(v, 4); }

// Signatures as they lie in the file. Read as little-endian numbers they are what the log lines
// print, here 02014B50.
const std::string kSigCdh("PK\x01\x02", 4);
const std::string kSigLfh("PK\x03\x04", 4);
const std::string kSigDescr("PK\x07\x08", 4);
const std::string kSigDecrypt("PK\x06\x08", 4);

TEST(ZipReaders, SignatureChecks) {
  ts::TempDir dir;
  // 50 4B 01 02, four other bytes, then 50 4B as the last two bytes of the file.
  const std::string bytes = kSigCdh + "abcd" + "PK";
  ts::WriteFile(dir.Posix("sig.bin"), bytes);
  OpenFile f(dir.Win("sig.bin"));
  ASSERT_TRUE(FileIsOpen(f.handle));

  const struct {
    const char* label;
    int64_t position;
    uint32_t signature;
    int32_t result;
    const char* trace;  // expected "Signature >..." line, or "" for none
  } rows[] = {
      {"match", 0, ZIP_SIG_CDH, 1, "Signature >02014B50<  File-Signature >02014B50<"},
      {"other signature", 0, ZIP_SIG_LFH, 0, "Signature >04034B50<  File-Signature >02014B50<"},
      {"two bytes before the end", 8, ZIP_SIG_CDH, 0, "Signature >02014B50<  File-Signature >00004B50<"},
      {"at the end", 10, ZIP_SIG_CDH, ZIP_ERR_READ_FILE, ""},
      {"beyond the end", 1000, ZIP_SIG_CDH, ZIP_ERR_READ_FILE, ""},
  };
  for (const auto& row : rows) {
    ts::LogTail tail;
    EXPECT_EQ(row.result, _ZIP_VerifySignature(f.handle, row.position, row.signature)) << row.label;
    if (*row.trace) {
      EXPECT_TRUE(ts::ZipLogHas(tail, 4, "_ZIP_VerifySignature (828)", row.trace)) << row.label;
    } else {
      EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_VerifySignature (825)", "ERROR! Reading file")) << row.label;
    }
  }
  EXPECT_EQ(ZIP_ERR_READ_FILE, _ZIP_VerifySignature(kNoFile, 0, ZIP_SIG_CDH));

  const auto* mem = reinterpret_cast<const uint8_t*>(bytes.data());
  ts::LogTail tail;
  const int64_t size = static_cast<int64_t>(bytes.size());
  EXPECT_EQ(1, _ZIP_VerifySignatureMem(mem, 0, ZIP_SIG_CDH, size));
  EXPECT_TRUE(ts::ZipLogHas(tail, 4, "_ZIP_VerifySignatureMem (847)",
                            "Signature >02014B50<  File-Signature >02014B50<"));
  EXPECT_EQ(0, _ZIP_VerifySignatureMem(mem, 0, ZIP_SIG_EOCD, size));
  EXPECT_EQ(0, _ZIP_VerifySignatureMem(mem, 1, ZIP_SIG_CDH, size));
  // Four bytes that do not all lie in the block are no match, even where the
  // block's first bytes would make one.
  EXPECT_EQ(1, _ZIP_VerifySignatureMem(mem, 0, ZIP_SIG_CDH, 4));
  EXPECT_EQ(0, _ZIP_VerifySignatureMem(mem, 0, ZIP_SIG_CDH, 3));
  EXPECT_EQ(0, _ZIP_VerifySignatureMem(mem, size - 3, ZIP_SIG_CDH, size));
  EXPECT_EQ(0, _ZIP_VerifySignatureMem(mem, -1, ZIP_SIG_CDH, size));
}

struct NameRow {
  const char* label;
  // A std::string and not a char pointer, since one name has a zero byte inside; its size() is the
  // length handed to the reader.
  std::string bytes;
  uint16_t flags;
  std::u16string expected;
};

// The rule behind the rows: with bit 11 set the bytes are taken as UTF-8 and malformed ones become
// U+FFFD; without it they are UTF-8 if they form valid UTF-8, otherwise Windows-1252. So "caf\xe9"
// ends in U+00E9 without the bit and in U+FFFD with it.
const NameRow kNames[] = {
    {"UTF-8 bytes without bit 11", "caf\xc3\xa9", 0, u"caf\u00e9"},
    {"not UTF-8: Windows-1252", "caf\xe9", 0, u"caf\u00e9"},
    {"Windows-1252, not Latin-1: 0x80 is the euro sign", "\x80uro", 0, u"\u20acuro"},
    {"ASCII with bit 11", "plain.txt", ZIP_FLAG_UTF8, u"plain.txt"},
    {"bit 11 decides even for malformed bytes", "caf\xe9", ZIP_FLAG_UTF8, u"caf\ufffd"},
    {"a zero byte ends the name", std::string("ab\0cd", 5), 0, u"ab"},
    {"three-byte UTF-8 without bit 11", "\xe2\x82\xac.txt", 0, u"\u20ac.txt"},
    {"terminal sequences and a line break: escaped in the log", "a\x1b[2J\r\nFORGED", 0,
     u"a\x1b[2J\r\nFORGED"},
};

TEST(ZipReaders, NamesFromFile) {
  ts::TempDir dir;
  for (const NameRow& row : kNames) {
    // The name sits between other text, so a wrong offset or a read past its length would bring
    // "0123" or "tail" into the result.
    ts::WriteFile(dir.Posix("name.bin"), "0123" + row.bytes + "tail");
    OpenFile f(dir.Win("name.bin"));
    ts::LogTail tail;
    int32_t status = 0;
    const std::u16string name =
        _ZIP_GetFilename(f.handle, 4, static_cast<uint16_t>(row.bytes.size()), row.flags, &status);
    EXPECT_EQ(ZIP_OK, status) << row.label;
    EXPECT_EQ(row.expected, name) << row.label;
    // The returned name keeps its control characters and only the logged form is escaped, so the
    // expected line is built by escaping the name again.
    EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_GetFilename (782)",
                              "GetFilename-Result >" + TextToUtf8(TextEscapeForDisplay(name)) + "<"))
        << row.label;
  }
}

TEST(ZipReaders, NamesFromMemory) {
  for (const NameRow& row : kNames) {
    // The two bytes in front make the position count: the name starts at 2 and ends with the
    // block.
    const std::string block = "xx" + row.bytes;
    ts::LogTail tail;
    int32_t status = 0;
    const std::u16string name =
        _ZIP_GetFilenameMem(reinterpret_cast<const uint8_t*>(block.data()), 2,
                            static_cast<uint16_t>(row.bytes.size()), row.flags, &status);
    EXPECT_EQ(ZIP_OK, status) << row.label;
    EXPECT_EQ(row.expected, name) << row.label;
    // The second value is the length in bytes as passed in, not that of the decoded name: "ab\0cd"
    // gives "ab" and 5, and "caf\xc3\xa9" gives four characters and 5.
    EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_GetFilenameMem (811)",
                              "GetFilenameMem-Result >" + TextToUtf8(TextEscapeForDisplay(name)) + "< >" +
                                  std::to_string(row.bytes.size()) + "<"))
        << row.label;
  }
}

TEST(ZipReaders, NamesThatCannotBeRead) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("name.bin"), "0123name");
  OpenFile f(dir.Win("name.bin"));
  // The file has eight bytes, four of them from position 4 on. Asking for ten there must give an
  // empty name and not the four bytes that exist. A length of 0 counts as a failed read too, not
  // as an empty name.
  const struct {
    const char* label;
    FileHandle handle;
    int64_t position;
    uint16_t length;
  } rows[] = {
      {"length 0", f.handle, 4, 0},
      {"at the end of the file", f.handle, 8, 4},
      // A name that the end of the file cuts off belongs to a damaged archive.
      {"cut off by the end of the file", f.handle, 4, 10},
      {"no open file", kNoFile, 0, 4},
  };
  for (const auto& row : rows) {
    ts::LogTail tail;
    // Starts as ZIP_OK, so the error below must have been written by the call.
    int32_t status = ZIP_OK;
    EXPECT_EQ(u"", _ZIP_GetFilename(row.handle, row.position, row.length, 0, &status)) << row.label;
    EXPECT_EQ(ZIP_ERR_READ_FILE, status) << row.label;
    EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_GetFilename (766)", "ERROR! Reading file")) << row.label;
    // The result line is logged after a failure as well, with nothing between its marks.
    EXPECT_TRUE(ts::ZipLogHas(tail, 3, "_ZIP_GetFilename (782)", "GetFilename-Result ><")) << row.label;
  }
}

// The bytes of a file in which an entry's 100 bytes of data start at 1000.
std::string DataAt1000(const std::string& after, const std::string& data = std::string(100, 'd')) {
  // With the default data the descriptor begins at 1100. A signed one has its fields at 1104; an
  // unsigned one ends at 1112, where the next signature starts.
  return std::string(1000, 'h') + data + after;
}

// The twelve bytes of an unsigned descriptor. Signed rows put kSigDescr in front, which makes the
// expected length 16.
std::string Descr(uint32_t crc, uint32_t compr, uint32_t uncompr) {
  return Le32Bytes(crc) + Le32Bytes(compr) + Le32Bytes(uncompr);
}

// A candidate is accepted only if its own ComprSize leads from the start of the data to the
// descriptor. Signed: 1000 + 100 is the signature at 1100. Unsigned: a header at 1112 implies a
// descriptor twelve bytes earlier, again 1100. With ComprSize 99 the sum is 1099 and the candidate
// fails; the 1108 in that message is where the ComprSize field lies.
TEST(ZipReaders, DescriptorLocator) {
  const struct {
    const char* label;
    std::string bytes;
    int32_t result;
    int32_t length;  // expected descriptor length (7 = left unchanged)
    // A search that finds no valid descriptor leaves zeros here, while a failed read leaves the
    // nines the test put in.
    DataDescriptor fields;
    int level;
    // Tells which kind of signature led to the descriptor, so a row cannot pass with the right
    // sizes found by another route.
    const char* location;
    std::string message;
  } rows[] = {
      {"signed: candidate at 1104",
       DataAt1000(kSigDescr + Descr(0xAABBCCDD, 100, 250) + kSigCdh + "rest"),
       ZIP_OK,
       16,
       {0xAABBCCDD, 100, 250},
       4,
       "_ZIP_ReadDataDescriptor (881)",
       "Signature of DataDescriptor found!"},
      {"unsigned, found through the next local header at 1112",
       DataAt1000(Descr(0x01020304, 100, 300) + kSigLfh + "next"),
       ZIP_OK,
       12,
       {0x01020304, 100, 300},
       4,
       "_ZIP_ReadDataDescriptor (892)",
       "Signature of LocalFileHeader found!"},
      {"unsigned, found through an archive decryption header",
       DataAt1000(Descr(5, 100, 6) + kSigDecrypt + kSigCdh),
       ZIP_OK,
       12,
       {5, 100, 6},
       4,
       "_ZIP_ReadDataDescriptor (901)",
       "Signature of ArchiveDecryptionHeader found!"},
      {"unsigned, found through the directory",
       DataAt1000(Descr(7, 100, 8) + kSigCdh),
       ZIP_OK,
       12,
       {7, 100, 8},
       4,
       "_ZIP_ReadDataDescriptor (910)",
       "Signature of CentralDirectoryHeader found!"},
      {"ComprSize does not bring the data to the descriptor",
       DataAt1000(kSigDescr + Descr(1, 99, 2) + kSigCdh),
       ZIP_ERR_INVALID,
       7,
       {0, 0, 0},
       3,
       "_ZIP_ReadDataDescriptor (929)",
       "ERROR! Couldn't find correct DataDescriptor! Offset >1000< ComprSize >99< DataDescriptorOffset "
       ">1108<"},
      {"50 4B 07 08 inside the data fails the check; the next local header's candidate passes",
       DataAt1000(Descr(1, 100, 2) + kSigLfh, std::string(50, 'd') + kSigDescr + std::string(46, 'd')),
       ZIP_OK,
       12,
       {1, 100, 2},
       4,
       "_ZIP_ReadDataDescriptor (892)",
       "Signature of LocalFileHeader found!"},
      {"the signed descriptor of a later entry does not shadow this unsigned one",
       DataAt1000(Descr(1, 100, 2) + kSigLfh + std::string(40, 'n') + kSigDescr + Descr(3, 40, 4)),
       ZIP_OK,
       12,
       {1, 100, 2},
       4,
       "_ZIP_ReadDataDescriptor (892)",
       "Signature of LocalFileHeader found!"},
      {"signed: an earlier 50 4B 07 08 inside the data is passed over for the next one",
       DataAt1000(kSigDescr + Descr(0x11, 100, 0x22) + kSigCdh,
                  std::string(10, 'd') + kSigDescr + Descr(9, 9, 9) + std::string(74, 'd')),
       ZIP_OK,
       16,
       {0x11, 100, 0x22},
       4,
       "_ZIP_ReadDataDescriptor (881)",
       "Signature of DataDescriptor found!"},
      {"unsigned: local headers inside the data (a stored archive) are passed over",
       DataAt1000(Descr(0x33, 100, 0x44) + kSigLfh,
                  std::string(20, 'd') + kSigLfh + std::string(30, 'd') + kSigLfh + std::string(42, 'd')),
       ZIP_OK,
       12,
       {0x33, 100, 0x44},
       4,
       "_ZIP_ReadDataDescriptor (892)",
       "Signature of LocalFileHeader found!"},
      {"no candidate of any kind passes: the first one tried is named",
       DataAt1000(kSigDescr + Descr(1, 98, 2) + kSigLfh + std::string(8, 'x') + kSigDescr + Descr(1, 97, 2) +
                  kSigCdh),
       ZIP_ERR_INVALID,
       7,
       {0, 0, 0},
       3,
       "_ZIP_ReadDataDescriptor (929)",
       "ERROR! Couldn't find correct DataDescriptor! Offset >1000< ComprSize >98< DataDescriptorOffset "
       ">1108<"},
      // The search reads windows of 64 KiB and more: this signature begins two
      // bytes before the first window ends.
      {"signed: the signature across the end of the first window",
       DataAt1000(kSigDescr + Descr(5, 65534, 6) + kSigCdh, std::string(65534, 'd')),
       ZIP_OK,
       16,
       {5, 65534, 6},
       4,
       "_ZIP_ReadDataDescriptor (881)",
       "Signature of DataDescriptor found!"},
      {"unsigned: behind 1 MB of data with local headers every 4 KiB",
       DataAt1000(Descr(6, 1 << 20, 7) + kSigLfh,
                  [] {
                    std::string data(1 << 20, 'd');
                    // Four bytes replace four, so the data stays 1 << 20 bytes long, as its
                    // descriptor says. The 256 headers each imply a descriptor whose ComprSize
                    // would be the filler "dddd", 0x64646464, and none of them fits.
                    for (size_t at = 100; at + 4 < data.size(); at += 4096) data.replace(at, 4, kSigLfh);
                    return data;
                  }()),
       ZIP_OK,
       12,
       {6, 1 << 20, 7},
       4,
       "_ZIP_ReadDataDescriptor (892)",
       "Signature of LocalFileHeader found!"},
      // The bytes before the data would make a descriptor with ComprSize -8 at 992.
      {"a local header inside the first twelve bytes of the data implies no candidate",
       std::string(996, 'h') + "\xF8\xFF\xFF\xFF" + "dddd" + kSigLfh + std::string(92, 'd') +
           Descr(1, 100, 2) + kSigCdh,
       ZIP_OK,
       12,
       {1, 100, 2},
       4,
       "_ZIP_ReadDataDescriptor (910)",
       "Signature of CentralDirectoryHeader found!"},
      // Nothing can follow the data: a cut-off archive must not pass with sizes nobody read.
      {"no signature after the data",
       DataAt1000(Descr(1, 100, 2)),
       ZIP_ERR_INVALID,
       7,
       {0, 0, 0},
       3,
       "_ZIP_ReadDataDescriptor (915)",
       "ERROR! No DataDescriptor found after the data! Offset >1000<"},
      {"signed descriptor cut off by the end of the file",
       DataAt1000(kSigDescr + "12345678"),
       ZIP_ERR_READ_FILE,
       7,
       {9, 9, 9},
       3,
       "_ZIP_ReadDataDescriptor (921)",
       "ERROR! Reading file"},
  };
  ts::TempDir dir;
  for (const auto& row : rows) {
    ts::WriteFile(dir.Posix("d.bin"), row.bytes);
    // Closed at the end of each pass, before the next row rewrites the same file.
    OpenFile f(dir.Win("d.bin"));
    // Neither the nines nor the 7 is a result of any successful row, so a value left untouched can
    // be told from one that was set.
    DataDescriptor d{9, 9, 9};
    int32_t length = 7;
    ts::LogTail tail;
    EXPECT_EQ(row.result, _ZIP_ReadDataDescriptor(f.handle, 1000, &d, &length)) << row.label;
    EXPECT_EQ(row.length, length) << row.label;
    EXPECT_EQ(row.fields.CRC32, d.CRC32) << row.label;
    EXPECT_EQ(row.fields.ComprSize, d.ComprSize) << row.label;
    EXPECT_EQ(row.fields.UncomprSize, d.UncomprSize) << row.label;
    EXPECT_TRUE(ts::ZipLogHas(tail, row.level, row.location, row.message)) << row.label;
  }
}

// The directory's offset bounds the search: a record behind the directory's
// first header belongs to no entry's data.
TEST(ZipReaders, DescriptorLocatorStopsAtTheDirectory) {
  ts::TempDir dir;
  // Unsigned descriptor, the directory at 1112, and behind it bytes that look
  // like a signed descriptor ending the data at 1200.
  ts::WriteFile(dir.Posix("d.bin"), DataAt1000(Descr(1, 100, 2) + kSigCdh + std::string(84, 'c') + kSigDescr +
                                               Descr(3, 200, 4) + "tail"));
  OpenFile f(dir.Win("d.bin"));
  // The record at 1200 is consistent in itself, as 1000 + 200 is 1200, so only the bound can rule
  // it out. Without one it wins over the unsigned descriptor at 1100 although it lies later,
  // because signed candidates go first. With the bound at 1112, the descriptor that ends right
  // there must still be found.
  const struct {
    const char* label;
    // Offset of the directory's first header. Both -1 and an offset below the data's start at 1000
    // leave the search unbounded.
    int64_t directory;
    int32_t length;
    uint32_t comprSize;
  } rows[] = {
      {"bounded by the directory", 1112, 12, 100},
      {"no bound: the whole file", -1, 16, 200},
      {"a directory said to lie before the data is no bound", 500, 16, 200},
  };
  for (const auto& row : rows) {
    DataDescriptor d;
    int32_t length = 7;
    EXPECT_EQ(ZIP_OK, _ZIP_ReadDataDescriptor(f.handle, 1000, &d, &length, row.directory)) << row.label;
    EXPECT_EQ(row.length, length) << row.label;
    EXPECT_EQ(row.comprSize, d.ComprSize) << row.label;
  }
}

}  // namespace
