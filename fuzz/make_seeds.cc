// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
// the archives of the ZIP test corpus (only the small ones) and short tables
// of texts for the readers of INI files, thresholds, hex text and UTF-8.
// Seeds are named seed-*; inputs that once broke something (regress-*) are
// never touched. Run it again when the ZIP test corpus changes:
//   build/fuzz/fuzz_make_seeds [corpus folder]
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/packer_zip/little_endian.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"

namespace fs = std::filesystem;

namespace {

// In bytes. Only the archives are measured against it; the text seeds below are written whatever
// their size.
constexpr size_t kMaxSeed = 8192;

// The prefix added here is the one ClearSeeds looks for, so a seed written past this function
// would survive the next run.
void Put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  ts::WriteFile((dir / ("seed-" + name)).string(), bytes);
}

// A folder that does not exist yet sets ec and gives an empty loop, so the first run needs no
// special case. The rfind from position 0 is a test for the prefix, which keeps files with any
// other name. A failed removal is ignored.
void ClearSeeds(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("seed-", 0) == 0) fs::remove(e.path(), ec);
}

std::string Le16(uint16_t v) {
  uint8_t b[2];
  ZipStoreLe16(b, v);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}
std::string Le32(uint32_t v) {
  uint8_t b[4];
  ZipStoreLe32(b, v);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// zip_readers input: 32-bit position, 16-bit length, 16-bit flags, then the file.
std::string ReaderSeed(uint32_t position, uint16_t length, uint16_t flags, const std::string& file) {
  return Le32(position) + Le16(length) + Le16(flags) + file;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(TL_SOURCE_DIR) / "fuzz" / "corpus";
  for (const char* t : {"utf8", "keys", "loglevel", "ini", "drives", "hex", "zip_readers", "zip_inflate",
                        "zip_engine", "zip_remove", "zip_add", "zip_wide", "zip_meta"})
    ClearSeeds(root / t);

  // ------------------------------------------------------------------ archives
  ts::TempDir dir;
  int archives = 0;
  for (const ts::CorpusArchive& c : ts::MakeZipCorpus(dir)) {
    const std::string bytes = ts::ReadFile(c.path);
    if (bytes.size() > kMaxSeed) continue;
    for (const char* t : {"zip_engine", "zip_remove", "zip_add", "zip_wide", "zip_meta"}) Put(root / t, c.name + ".zip", bytes);
    // Name and descriptor readers at the first entry's headers.
    const std::vector<ts::RawCentralEntry> dirEntries = ts::ParseCentralDirectory(bytes);
    if (!dirEntries.empty()) {
      const ts::RawCentralEntry& e = dirEntries.front();
      const auto lho = static_cast<size_t>(e.localHeaderOffset);
      if (lho + 30 <= bytes.size()) {
        const uint32_t data =
            static_cast<uint32_t>(lho + 30 + ts::Le16(bytes, lho + 26) + ts::Le16(bytes, lho + 28));
        Put(root / "zip_readers", c.name + "-data",
            ReaderSeed(data, ts::Le16(bytes, lho + 26), ts::Le16(bytes, lho + 6), bytes));
      }
      Put(root / "zip_readers", c.name + "-cdh",
          ReaderSeed(static_cast<uint32_t>(e.cdhOffset + 46), static_cast<uint16_t>(e.name.size()), e.flags,
                     bytes));
    }
    ++archives;
  }

  // ---------------------------------------------------------- deflate streams
  // zip_inflate input: a byte that chooses the pieces and the room, then a
  // raw deflate stream.
  {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "entry " + std::to_string(i * 7919 % 1000) + " of the seeds\n";
    const std::string deflated = ts::RawDeflate(text, 9);
    std::string damaged = deflated;
    for (size_t i = 4; i < 12 && i < damaged.size(); ++i) damaged[i] = static_cast<char>(0xFF);
    const std::vector<std::pair<std::string, std::string>> streams = {
        {"empty", std::string("\x03\x00", 2)},
        {"hello", ts::RawDeflate("hello")},
        {"text-fast", ts::RawDeflate(text, 1)},
        {"text-best", deflated},
        {"stored", ts::RawDeflate(text.substr(0, 3000), 0)},
        {"zeros", ts::RawDeflate(std::string(300000, '\0'), 9)},
        {"cut", deflated.substr(0, deflated.size() / 2)},
        {"behind", deflated + "trailing bytes"},
        {"damaged", damaged},
    };
    uint8_t choice = 0;
    for (const auto& [name, bytes] : streams) {
      Put(root / "zip_inflate", name, std::string(1, static_cast<char>(choice)) + bytes);
      choice = static_cast<uint8_t>(choice + 5);
    }
  }

  // --------------------------------------------------------------------- texts
  const std::vector<std::pair<std::string, std::string>> utf8 = {
      {"ascii", "plain.txt"},
      {"empty", ""},
      {"e-acute", "caf\xC3\xA9"},
      {"lone-e9", "caf\xE9"},
      {"cut", "A\xC3"},
      {"continuation", "\x80"},
      {"fe-ff", "\xC3\xA9\xFE\xFF"},
      {"five-byte", "\xF8\x88\x80\x80\x80"},
      {"six-byte", "\xFC\x84\x80\x80\x80\x80"},
      {"emoji", "\xF0\x9F\x98\x80 x"},
      {"backslash", "we\\ird.m2ts"},
      {"private-f05c", "a\xEF\x81\x9C\\b"},
      {"cesu-surrogate", "\xED\xA0\xBD\xED\xB8\x80"},
      {"overlong-slash", "\xC0\xAF\xE0\x80\xAF"},
      {"controls", "x\x1B]52;c;QQ==\x07\x1B[2J\r\n\xC2\x9B\x7F"},
  };
  for (const auto& [name, bytes] : utf8) Put(root / "utf8", name, bytes);

  // keys: the wait stride, then the bytes typed.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"typed-at-once", std::string(1, '\0') + "d\x7f"
                                               "e\r"},
      {"arrows-and-delete", std::string(1, '\0') + "\x1b[D\x1bOC\x1b[3~\x1b[1;5D"},
      {"lone-esc-one-by-one", std::string(1, '\1') + "\x1b[D\x1bx"},
      {"function-keys", std::string(1, '\0') + "\x1bOP\x1b[15~\x1b[[A\x1b[24~"},
      {"utf8", std::string(1, '\0') + "caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80"},
      {"utf8-split", std::string(1, '\2') + "\xc3\xa9\xf0\x9f\x98\x80"},
      {"broken", std::string(1, '\0') + "\x1b[1\x01\x1b[\x1b[D\xc3(\xed\xa0\x80\xff"},
      {"reports", std::string(1, '\0') + "\x1b[12;40R\x1b[?1;2c\x1b[200~"},
  };
  for (const auto& [name, bytes] : keys) Put(root / "keys", name, bytes);

  const std::vector<std::pair<std::string, std::string>> levels = {
      {"four", "4"},
      {"blanks", " \t4 \t"},
      {"plus", "+4"},
      {"hex", "$4"},
      {"binary", "%100"},
      {"remark", "4 remark"},
      {"word", "debug"},
      {"empty", ""},
      {"minus", "-1"},
      {"hex-max", "$FFFFFFFF"},
      {"long", "99999999999999999999"},
      {"minus-hex", "-$7fffffff"},
  };
  for (const auto& [name, bytes] : levels) Put(root / "loglevel", name, bytes);

  const std::vector<std::pair<std::string, std::string>> inis = {
      {"basic", "[LogLevel]\r\npacker_zip=4\r\ncommon_hex = -1\r\n"},
      {"lower-group", "[loglevel]\npacker_zip=4\n"},
      {"before-group", "packer_zip=4\n[LogLevel]\nDefault=3\n"},
      {"two-groups", "[LogLevel]\na=1\n[Other]\nb=2\n[LogLevel]\nc=3\n"},
      {"bom", "\xEF\xBB\xBF[LogLevel]\r\npacker_zip=4\r\n"},
      {"no-equals", "[LogLevel]\rpacker_zip\rcommon_hex=2"},
      {"comments", "; c\n[LogLevel] trailing\n  ; c\n# key=1\n=2\n v = a=b;c \n"},
      {"drives", "[Drives]\nD = /media/disc, cdrom\nd=/other\nE=/mnt/x/,removable\nC=/\n"},
      {"blanks-in-name", "[ LogLevel ]\nx=1\n[LogLevel\ny=2\n"},
  };
  for (const auto& [name, bytes] : inis) Put(root / "ini", name, bytes);

  const std::string mounts =
      "/dev/sda1 / ext4 rw 0 0\n/dev/sr0 /media/ana/MOVIE\\040DISC udf ro 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n/dev/loop3 /mnt/iso iso9660 ro 0 0\n/dev/cdrom1 /mnt/cd auto ro 0 0\n";
  const std::vector<std::pair<std::string, std::string>> drives = {
      {"ini-and-mounts", inis[7].second},
      {"mounts-only", ""},
      {"ini-only", "[Drives]\nD=/d\nF = /f/ , fixed\nZ=/z,ramdisk\nQ=relative\n"},
      {"remarks-quotes",
       "[Drives]\nD = /tmp, cdrom ; the copy, old\nE = \"/a, b\", cdrom\nF = \"/x\nG = /a,b, fixed\n"
       "H = /u, cd rom\nI = /tmp/Urlaub_\xC3\xBC, cdrom\nJ = /tmp/Urlaub_\xFC,cdrom\nK = \"/q\" x\n"},
  };
  for (const auto& [name, ini] : drives)
    Put(root / "drives", name,
        Le16(static_cast<uint16_t>(ini.size())) + ini +
            (name == "ini-only" || name == "remarks-quotes" ? "" : mounts));

  // hex: flags, window, 16-bit start, text length, text, content.
  auto hexSeed = [](uint8_t flags, uint8_t window, uint16_t start, const std::string& text,
                    const std::string& content) {
    return std::string(1, static_cast<char>(flags)) + std::string(1, static_cast<char>(window)) +
           Le16(start) + std::string(1, static_cast<char>(text.size())) + text + content;
  };
  const std::string zipTail = std::string("xxPK\x05\x06", 6) + std::string(18, '\0') + "PK\x05\x06 comment";
  Put(root / "hex", "eocd-backward", hexSeed(1, 255, 0x8000, "504B0506", zipTail));
  Put(root / "hex", "prefix-small-window", hexSeed(8 | 2, 5, 0, "504b0506", zipTail));
  Put(root / "hex", "odd", hexSeed(0, 255, 0, "504B050", zipTail));
  Put(root / "hex", "upper-x", hexSeed(8, 0, 0, "X504B0506", zipTail));
  Put(root / "hex", "only-prefix", hexSeed(8, 0, 0, "", zipTail));
  Put(root / "hex", "slice", hexSeed(4 | 32, 3, 7, "\x03", "ABABABA-ABA"));
  Put(root / "hex", "closed-handle", hexSeed(16, 0, 0, "4142", "AB"));
  Put(root / "hex", "bad-digits", hexSeed(0, 7, 1, "4GG4 1", "\x04\x00\x00\x04\x01"));

  std::printf("seeds written to %s (%d archives)\n", root.c_str(), archives);
  return 0;
}
