#include "support/zip_corpus.h"

#include <zlib.h>

#include <cstdlib>
#include <sstream>

#include "modules/packer_zip/little_endian.h"
#include "modules/packer_zip/zip_internal.h"

namespace ts {

FixtureEntry Stored(const std::string& name, const std::string& data) {
  // Callers adjust the other fields afterwards to bend a header; BuildZip writes the data as it
  // is, under method 0.
  FixtureEntry e;
  e.name = name;
  e.data = data;
  return e;
}

namespace {

void Put16(std::string& s, uint16_t v) {
  uint8_t b[2];
  ZipStoreLe16(b, v);
  s.append(reinterpret_cast<const char*>(b), sizeof b);
}

void Put32(std::string& s, uint32_t v) {
  uint8_t b[4];
  ZipStoreLe32(b, v);
  s.append(reinterpret_cast<const char*>(b), sizeof b);
}

// Deterministic bytes that deflate cannot shrink.
std::string NoiseBytes(size_t n, uint32_t seed) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The unsigned product wraps modulo 2^32, so a seed gives the same bytes on each run and
    // platform.
    seed = seed * 1103515245u + 12345u;
    s += static_cast<char>((seed >> 16) & 0xFF);
  }
  return s;
}

// The files the outside writers pack.
void WriteSourceTree(const std::string& src) {
  MakeFolder(src);
  MakeFolder(src + "/sub");
  std::string text;
  for (int i = 0; i < 40; ++i) text += "alpha line " + std::to_string(i) + "\n";
  WriteFile(src + "/a.txt", text);
  WriteFile(src + "/r.bin", NoiseBytes(3000, 7));
  WriteFile(src + "/empty.txt", "");
  WriteFile(src + "/sub/inner.txt", "inner file\n");
}

// Python writes the same content onto a file or, with "stream", onto its
// standard output, which the caller pipes: a stream it cannot seek back in,
// so every entry gets a data descriptor.
const char kPythonWriter[] = R"PY(
import sys, zipfile
def fill(z):
    z.comment = b"python archive comment"
    i = zipfile.ZipInfo("notes.txt", date_time=(2021, 3, 4, 5, 6, 8))
    i.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(i, "hello python\n" * 50)
    i = zipfile.ZipInfo("caf\u00e9/men\u00fc.txt", date_time=(1999, 12, 31, 23, 59, 58))
    z.writestr(i, "utf-8 name\n")
    i = zipfile.ZipInfo("commented.bin", date_time=(2037, 12, 31, 23, 59, 58))
    i.comment = b"entry comment"
    i.extra = b"\xfe\xca\x04\x00abcd"
    z.writestr(i, bytes(range(256)) * 4)
    i = zipfile.ZipInfo("last.txt", date_time=(1980, 1, 1, 0, 0, 0))
    i.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(i, "the last one\n")
if sys.argv[1] == "stream":
    with zipfile.ZipFile(sys.stdout.buffer, "w") as z:
        fill(z)
else:
    with zipfile.ZipFile(sys.argv[2], "w") as z:
        fill(z)
)PY";

// Prints ten tab-separated fields per entry, the order PythonZipList reads them in. Names travel
// as hexadecimal digits, so tabs or line ends in them cannot break the lines. zipfile decodes a
// name as cp437 when bit 11 is clear, so encoding it the same way again recovers the bytes of the
// archive. An archive zipfile refuses ends with exit code 3.
const char kPythonList[] = R"PY(
import sys, zipfile
try:
    with zipfile.ZipFile(sys.argv[1]) as z:
        infos = z.infolist()
except Exception as e:
    print("REFUSED", type(e).__name__, e)
    sys.exit(3)
for i in infos:
    raw = i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437")
    try:
        raw.decode("utf-8")
        ok = 1
    except UnicodeDecodeError:
        ok = 0
    print("\t".join([i.filename.encode("utf-8").hex(), raw.hex(), str(ok), str(i.file_size),
                     str(i.compress_size), str(i.CRC), " ".join(map(str, i.date_time)),
                     str(i.header_offset), str(i.flag_bits), str(i.compress_type)]))
)PY";

// testzip reads each entry through and returns the first name whose check fails, or None. A bad
// entry and an exception both print a reason and exit with 1, which PythonZipTest passes on.
const char kPythonTest[] = R"PY(
import sys, zipfile
try:
    with zipfile.ZipFile(sys.argv[1]) as z:
        bad = z.testzip()
        if bad is not None:
            print("bad entry", bad)
            sys.exit(1)
except Exception as e:
    print(type(e).__name__, e)
    sys.exit(1)
)PY";

std::string FromHex(const std::string& hex) {
  std::string out;
  // Digits are taken in pairs, so "c3a9" gives two bytes; an odd digit at the end is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    // Empty fields are kept: "a", two tabs and "b" give three fields, and an empty line gives one.
    // The field count in PythonZipList depends on this.
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

std::vector<std::pair<CorpusArchive, FixtureArchive>> HandMade() {
  std::vector<std::pair<CorpusArchive, FixtureArchive>> all;
  // The three statuses default to ZIP_OK, so only archives expected to be refused name them. path
  // and entries stay unset here; MakeZipCorpus fills them once the file is written.
  auto add = [&all](const std::string& name, const std::string& holds, FixtureArchive a,
                    int32_t check = ZIP_OK, int32_t list = ZIP_OK, int32_t entry = ZIP_OK) {
    CorpusArchive c;
    c.name = name;
    c.writer = "hand";
    c.holds = holds;
    c.checkStatus = check;
    c.listStatus = list;
    c.entryStatus = entry;
    // One entry with a descriptor, signed or not, marks the whole archive.
    for (const auto& e : a.entries)
      if (e.descriptor != Descriptor::kNone) c.descriptors = true;
    all.emplace_back(c, std::move(a));
  };

  {
    FixtureArchive a;
    for (const char* n : {"first.txt", "second.bin", "third.txt"}) {
      FixtureEntry e = Stored(n, std::string(n) + " data, unsigned descriptor\n");
      e.descriptor = Descriptor::kUnsigned;
      a.entries.push_back(e);
    }
    // Replacing the data here is harmless to the checksum, because BuildZip computes CRC and sizes
    // later from what the entry then holds.
    a.entries[1].data = NoiseBytes(700, 3);
    add("hand-unsigned-descriptors", "three stored entries, each followed by a descriptor without signature",
        a);
  }
  {
    FixtureArchive a;
    FixtureEntry e = Stored("with-extra.txt", "extra fields differ between the headers\n");
    // The length is given because the text contains a zero byte, which would end it early. The
    // field is a 2-byte id, the size 06 00 and six bytes of content, 10 in all.
    e.localExtra = std::string(
        "\xfe\xca\x06\x00"
        "local!",
        10);
    // The literal is in two pieces because 'c' and 'e' are hexadecimal digits and would otherwise
    // be read as part of the escape before them. Four header bytes and two of content make 6.
    e.centralExtra = std::string(
        "\xfe\xca\x02\x00"
        "ce",
        6);
    e.comment = "an entry comment";
    a.entries.push_back(e);
    e = Stored("plain.txt", "no extras\n");
    e.comment = "second comment, longer than the first one";
    a.entries.push_back(e);
    a.comment = "archive comment behind the end record";
    add("hand-comments-extras",
        "entry comments, an archive comment, local and central extra fields of "
        "different lengths",
        a);
  }
  {
    FixtureArchive a;
    a.entries.push_back(Stored("caf\xc3\xa9.txt", "UTF-8 bytes, bit 11 clear\n"));
    FixtureEntry e = Stored("na\xc3\xafve.txt", "UTF-8 bytes, bit 11 set\n");
    e.flags = ZIP_FLAG_UTF8;
    a.entries.push_back(e);
    // 0xE9 followed by 's', and a leading 0x80 in the next name, are not valid UTF-8, so these
    // names cannot be taken for it.
    a.entries.push_back(Stored("r\xe9sum\xe9.txt", "Windows-1252 bytes\n"));
    a.entries.push_back(Stored("\x80uro.txt", "Windows-1252 euro sign\n"));
    e = Stored("ascii.txt", "ASCII name, bit 11 set\n");
    e.flags = ZIP_FLAG_UTF8;
    a.entries.push_back(e);
    add("hand-names", "UTF-8 names with and without bit 11, Windows-1252 names, an ASCII name with bit 11",
        a);
  }
  {
    // In ZIP the value 0xFFFFFFFF marks ZIP64 in size and offset fields only. As a CRC it is
    // ordinary, so all three statuses stay ZIP_OK.
    FixtureArchive a;
    // Four bytes chosen so that the CRC-32 of the whole data is 0xFFFFFFFF.
    a.entries.push_back(Stored("crc-all-ones.bin", std::string("crc all ones\n"
                                                               "\x97\x4a\x0e\xe0",
                                                               17)));
    a.entries.push_back(Stored("after.txt", "behind the all-ones CRC\n"));
    add("hand-crc-ffffffff", "an entry whose true CRC-32 is 0xFFFFFFFF, with ordinary sizes", a);
  }
  {
    FixtureArchive a;
    FixtureEntry e = Stored("huge.bin", "not really huge\n");
    // Both headers get this value while the data remains 16 bytes and the uncompressed size stays
    // true. The end record is ordinary, so the check is expected to pass and only listing and
    // reading meet the marker.
    e.comprSize = 0xFFFFFFFF;
    a.entries.push_back(e);
    a.entries.push_back(Stored("small.txt", "small\n"));
    add("hand-zip64-size", "a first entry whose ComprSize is 0xFFFFFFFF (ZIP64 marker), then an ordinary one",
        a, ZIP_OK, ZIP_ERR_ZIP64, ZIP_ERR_ZIP64);
  }
  {
    FixtureArchive a;
    a.entries.push_back(Stored("part.txt", "disk 1 of a set\n"));
    a.nrOfDisk = 1;
    add("hand-multidisk", "an end record with NrOfDisk 1", a, ZIP_ERR_MULTI_FILE, ZIP_ERR_MULTI_FILE,
        ZIP_ERR_MULTI_FILE);
  }
  {
    FixtureArchive a;
    for (const char* n : {"one", "two", "three"}) a.entries.push_back(Stored(n, n));
    // nrOfEntries stays unset, so BuildZip writes the real count of 3 beside this 4.
    a.nrOfTotalEntries = 4;
    add("hand-count-mismatch", "an end record with NrOfEntries 3 and NrOfTotalEntries 4", a,
        ZIP_ERR_MULTI_FILE, ZIP_ERR_MULTI_FILE, ZIP_ERR_MULTI_FILE);
  }
  {
    FixtureArchive a;
    a.entries.push_back(Stored("orphan.txt", "local part and directory, no end record\n"));
    // Without an end record ParseCentralDirectory has no starting point, so this archive's entry
    // count in the corpus is 0.
    a.endRecord = false;
    add("hand-no-end-record", "a local header and a directory header but no end record", a, ZIP_ERR_INVALID,
        ZIP_ERR_INVALID, ZIP_ERR_INVALID);
  }
  {
    FixtureArchive a;
    // With no entries, prefix or comment, BuildZip writes just the 22 bytes of the end record.
    add("hand-empty", "an archive of 0 entries: the end record alone", a);
  }
  return all;
}

}  // namespace

uint32_t Crc32(const std::string& bytes) {
  // zlib's starting value is 0, which is also the result for an empty string.
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

uint16_t Le16(const std::string& b, size_t o) {
  return ZipLoadLe16(reinterpret_cast<const uint8_t*>(b.data() + o));
}

uint32_t Le32(const std::string& b, size_t o) {
  return ZipLoadLe32(reinterpret_cast<const uint8_t*>(b.data() + o));
}

uint64_t Le64(const std::string& b, size_t o) {
  return static_cast<uint64_t>(ZipLoadLe64(reinterpret_cast<const uint8_t*>(b.data() + o)));
}

std::string LeBytes(uint64_t v, int count) {
  uint8_t b[8];
  ZipStoreLe(b, v, static_cast<size_t>(count));
  return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(count));
}

void SetLe(std::string* bytes, size_t offset, uint64_t v, int count) {
  ZipStoreLe(reinterpret_cast<uint8_t*>(bytes->data() + offset), v, static_cast<size_t>(count));
}

std::string BuildZip(const FixtureArchive& archive) {
  std::string out = archive.prefix;
  std::vector<uint32_t> offsets;
  for (const FixtureEntry& e : archive.entries) {
    // An override changes what the headers claim, never the data written. Without one, the values
    // follow from the data, so a fixture is consistent unless told otherwise.
    const uint32_t crc = e.crc.value_or(Crc32(e.data));
    const uint32_t cs = e.comprSize.value_or(static_cast<uint32_t>(e.data.size()));
    const uint32_t us = e.uncomprSize.value_or(static_cast<uint32_t>(e.data.size()));
    const bool described = e.descriptor != Descriptor::kNone;
    const uint16_t flags = static_cast<uint16_t>(e.flags | (described ? ZIP_FLAG_DATADESCR : 0));
    const std::string& localName = e.localName ? *e.localName : e.name;
    // The offset is taken before the header is written and counts from the start of the output, so
    // a prefix is included.
    offsets.push_back(static_cast<uint32_t>(out.size()));
    Put32(out, ZIP_SIG_LFH);
    Put16(out, 20);
    Put16(out, flags);
    Put16(out, 0);
    Put16(out, e.dosTime);
    Put16(out, e.dosDate);
    // With a descriptor the local header carries zeros here. The real values follow the data and
    // also stand in the central directory, where a reader can find them without scanning.
    Put32(out, described ? 0 : crc);
    Put32(out, described ? 0 : cs);
    Put32(out, described ? 0 : us);
    Put16(out, static_cast<uint16_t>(localName.size()));
    Put16(out, static_cast<uint16_t>(e.localExtra.size()));
    out += localName;
    out += e.localExtra;
    out += e.data;
    // The signature is optional in the format, so the descriptor takes 16 bytes with it and 12
    // without.
    if (e.descriptor == Descriptor::kSigned) Put32(out, ZIP_SIG_DATADESCR);
    if (described) {
      Put32(out, crc);
      Put32(out, cs);
      Put32(out, us);
    }
  }
  const uint32_t cdOffset = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < archive.entries.size(); ++i) {
    const FixtureEntry& e = archive.entries[i];
    const bool described = e.descriptor != Descriptor::kNone;
    Put32(out, ZIP_SIG_CDH);
    Put16(out, 0x031E);
    Put16(out, 20);
    // The directory must repeat the descriptor bit of the local header; MakeZipCorpus and
    // ParseCentralDirectory see the flags only here.
    Put16(out, static_cast<uint16_t>(e.flags | (described ? ZIP_FLAG_DATADESCR : 0)));
    Put16(out, 0);
    Put16(out, e.dosTime);
    Put16(out, e.dosDate);
    Put32(out, e.crc.value_or(Crc32(e.data)));
    Put32(out, e.comprSize.value_or(static_cast<uint32_t>(e.data.size())));
    Put32(out, e.uncomprSize.value_or(static_cast<uint32_t>(e.data.size())));
    // The directory uses e.name even when localName gave the local header another one.
    Put16(out, static_cast<uint16_t>(e.name.size()));
    Put16(out, static_cast<uint16_t>(e.centralExtra.size()));
    // An override makes the header claim a length other than that of the comment bytes that
    // follow, so the next header no longer lies where the lengths say.
    Put16(out, e.commentLength.value_or(static_cast<uint16_t>(e.comment.size())));
    Put16(out, 0);
    Put16(out, 0);
    // The upper half of the external attributes holds the Unix mode: a regular file with rights
    // rw-r--r--.
    Put32(out, 0100644u << 16);
    Put32(out, e.localHeaderOffset.value_or(offsets[i]));
    out += e.name;
    out += e.centralExtra;
    out += e.comment;
  }
  // The size is measured before beforeEnd is added, so those bytes lie between the directory and
  // the end record without being counted in either.
  const uint32_t cdSize = static_cast<uint32_t>(out.size()) - cdOffset;
  out += archive.beforeEnd;
  if (archive.endRecord) {
    const uint16_t count = static_cast<uint16_t>(archive.entries.size());
    Put32(out, ZIP_SIG_EOCD);
    Put16(out, archive.nrOfDisk);
    Put16(out, 0);
    // The two counts are set separately, so a fixture can make them disagree.
    Put16(out, archive.nrOfEntries.value_or(count));
    Put16(out, archive.nrOfTotalEntries.value_or(count));
    Put32(out, cdSize);
    Put32(out, archive.cdOffset.value_or(cdOffset));
    Put16(out, static_cast<uint16_t>(archive.comment.size()));
    out += archive.comment;
  }
  return out;
}

std::vector<CorpusArchive> MakeZipCorpus(const TempDir& dir) {
  std::vector<CorpusArchive> corpus;
  const std::string src = dir.Posix("src");
  WriteSourceTree(src);
  const std::string pyWriter = dir.Posix("write_zip.py");
  WriteFile(pyWriter, kPythonWriter);

  // The first three texts are copied into the CorpusArchive. The check and list statuses are not
  // set for these archives; only the entry status differs between them.
  struct Written {
    const char* name;
    const char* writer;
    const char* holds;
    std::string command;  // run inside src; the archive is ../<name>.zip
    int32_t entryStatus;
  };
  const std::vector<Written> written = {
      {"infozip", "zip",
       "deflated and stored files, an empty file, a folder entry, extra fields, archive comment",
       "zip -q -r ../infozip.zip a.txt r.bin empty.txt sub && echo 'Info-ZIP comment' | zip -q -z "
       "../infozip.zip",
       ZIP_OK},
      {"infozip-stream", "zip", "written onto a pipe: every entry followed by a signed descriptor",
       "zip -q - a.txt r.bin empty.txt sub/inner.txt | cat > ../infozip-stream.zip", ZIP_OK},
      {"infozip-stdin", "zip",
       "the entry \"-\" read from standard input, written onto a pipe, with descriptor",
       "printf 'from standard input\\n' | zip -q -fz- - - | cat > ../infozip-stdin.zip", ZIP_OK},
      {"infozip-stdin-zip64", "zip",
       "the entry \"-\" from standard input: a local header with ZIP64 sizes 0xFFFFFFFF",
       "printf 'x\\n' | zip -q ../infozip-stdin-zip64.zip -", ZIP_ERR_ZIP64},
      {"python", "python",
       "deflated and stored entries, a UTF-8 name, an entry comment and extra field, dates "
       "from 1980 to 2037, archive comment",
       "python3 " + Quote(pyWriter) + " file ../python.zip", ZIP_OK},
      {"python-stream", "python", "the same written onto a pipe: signed descriptors behind every entry",
       "python3 " + Quote(pyWriter) + " stream | cat > ../python-stream.zip", ZIP_OK},
      {"bsdtar", "bsdtar", "deflated entries with signed descriptors and zero sizes in the local headers",
       "bsdtar --format zip -cf ../bsdtar.zip a.txt r.bin empty.txt sub", ZIP_OK},
  };
  for (const Written& w : written) {
    // Running inside src gives relative entry names, and writing to the parent folder keeps the
    // archive out of the tree being packed.
    const CommandResult r = Run("cd " + Quote(src) + " && " + w.command);
    const std::string path = dir.Posix(std::string(w.name) + ".zip");
    // The status of a pipeline is that of its last command, so when a writer piped into cat fails
    // the exit code may still be 0. The size test catches the empty file left behind.
    if (r.exitCode != 0 || SizeOf(path) <= 0) {
      ADD_FAILURE() << "corpus writer for " << w.name << " failed: " << r.out;
      // The failure marks the test but does not stop it, so the other archives are still made.
      continue;
    }
    CorpusArchive c;
    c.name = w.name;
    c.path = path;
    c.writer = w.writer;
    c.holds = w.holds;
    c.entryStatus = w.entryStatus;
    const std::string bytes = ReadFile(path);
    // Whether an outside writer used descriptors is read from its output, not assumed.
    for (const RawCentralEntry& e : ParseCentralDirectory(bytes))
      if (e.flags & ZIP_FLAG_DATADESCR) c.descriptors = true;
    corpus.push_back(c);
  }

  for (auto& [c, fixture] : HandMade()) {
    // c is a reference into the list HandMade returned, which lives until the loop ends; the
    // corpus receives its own copy.
    c.path = dir.Posix(c.name + ".zip");
    WriteFile(c.path, BuildZip(fixture));
    corpus.push_back(c);
  }
  // The count is what the end record and directory yield: 3 for the archive whose two counts
  // disagree, 0 for the one without an end record.
  for (CorpusArchive& c : corpus)
    c.entries = static_cast<int>(ParseCentralDirectory(ReadFile(c.path)).size());
  return corpus;
}

bool PythonZipList(const std::string& path, std::vector<PyZipEntry>* entries, std::string* error) {
  // Results of an earlier call are dropped first, so a refused archive leaves an empty list.
  entries->clear();
  const CommandResult r = Run("python3 -c " + Quote(kPythonList) + " " + Quote(path));
  if (r.exitCode != 0) {
    *error = r.out;
    return false;
  }
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> f = SplitTabs(line);
    // Run merges standard error into the output, so a Python warning shows up here as a line with
    // the wrong field count and not as a false entry.
    if (f.size() != 10) {
      *error = "unexpected line from python: " + line;
      return false;
    }
    PyZipEntry e;
    e.name = FromHex(f[0]);
    e.rawName = FromHex(f[1]);
    e.rawIsUtf8 = f[2] == "1";
    e.fileSize = std::stoll(f[3]);
    e.compressSize = std::stoll(f[4]);
    e.crc = static_cast<uint32_t>(std::stoul(f[5]));
    std::istringstream date(f[6]);
    // zipfile gives year, month, day, hour, minute and second, separated by blanks.
    for (int& part : e.dateTime) date >> part;
    e.headerOffset = std::stoll(f[7]);
    e.flagBits = static_cast<uint16_t>(std::stoul(f[8]));
    e.compressType = std::stoi(f[9]);
    entries->push_back(e);
  }
  return true;
}

std::string PythonZipTest(const std::string& path) {
  const CommandResult r = Run("python3 -c " + Quote(kPythonTest) + " " + Quote(path));
  if (r.exitCode == 0) return "";
  // An empty answer means success, so a failure without output still has to produce some text.
  return r.out.empty() ? "python exit " + std::to_string(r.exitCode) : r.out;
}

bool ZipLogHas(const LogTail& tail, int level, const std::string& location, const std::string& message) {
  static const char kTags[] = "EWIDT";
  // level indexes the five tags and must lie between 0 and 4; level 2 gives "[I] packer_zip / "
  // and so on.
  const std::string wanted = std::string("[") + kTags[level] + "] packer_zip / " + location + " / " + message;
  // Only the end of a line is compared, so whatever the log puts in front is ignored, while text
  // after the message prevents a match.
  for (const std::string& line : tail.Lines())
    if (line.size() >= wanted.size() && line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0)
      return true;
  return false;
}

std::vector<RawCentralEntry> ParseCentralDirectory(const std::string& bytes) {
  std::vector<RawCentralEntry> out;
  // The explicit length states the four signature bytes. Searching from the back passes over the
  // same bytes in entry data before the end record.
  const size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  // 22 is the fixed part of the end record; without it in full the fields below would be read past
  // the end.
  if (eocd == std::string::npos || eocd + 22 > bytes.size()) return out;
  const uint16_t count = Le16(bytes, eocd + 8);
  const uint64_t cdSize = Le32(bytes, eocd + 12);
  uint64_t pos = Le32(bytes, eocd + 16);
  // The sum is made in 64 bits because an offset and size near 0xFFFFFFFF would wrap in 32.
  const uint64_t end = pos + cdSize;
  // The walk ends at the stated count, the stated end or the end of the bytes, whichever comes
  // first, and returns the entries found so far. 46 is the fixed part of a directory header, so
  // the field reads below stay inside the string.
  for (uint16_t i = 0; i < count && pos + 46 <= end && pos + 46 <= bytes.size(); ++i) {
    if (Le32(bytes, pos) != ZIP_SIG_CDH) break;
    RawCentralEntry e;
    e.cdhOffset = static_cast<int64_t>(pos);
    e.flags = Le16(bytes, pos + 8);
    e.modTime = Le16(bytes, pos + 12);
    e.modDate = Le16(bytes, pos + 14);
    const uint16_t n = Le16(bytes, pos + 28), x = Le16(bytes, pos + 30), k = Le16(bytes, pos + 32);
    e.localHeaderOffset = Le32(bytes, pos + 42);
    // Name, extra field and comment follow the fixed part, so this size leads to the next header:
    // "small.txt" with neither extra nor comment takes 46 + 9 = 55 bytes.
    e.cdhSize = 46 + n + x + k;
    e.name = bytes.substr(pos + 46, n);
    out.push_back(e);
    pos += static_cast<uint64_t>(e.cdhSize);
  }
  return out;
}

}  // namespace ts
