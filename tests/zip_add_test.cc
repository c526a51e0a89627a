// Adding a file or memory block: the temporary archive libarchive writes,
// the direct paths for a missing or empty target, the copy into an empty
// handle, appends and replacements on the corpus, and the failures.
//
// Each test points the private temporary folder at a folder of its own, so
// that whatever an addition leaves there is seen (and goes with the test).
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/packer_zip/zip_internal.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

// Drives the addition call, and the writer beneath it, on archives in a fresh folder per test, and
// judges the outcome by raw header bytes and outside readers. A test first makes the folder for
// its targets and then the temporary folder built on it; Leftovers looks in both afterwards. Where
// old content must survive, its bytes, entry parts or inode are taken before the call and compared
// after it. A LogTail has to exist before the call whose messages it is asked about. The even
// second in this date survives the two-second steps of DOS time unchanged.
constexpr int32_t kDate = 1664461858;  // 2022-09-29 14:30:58

std::u16string Win(const std::string& posix) { return PathFromPosix(posix); }

// Temporary archives left in the test's folder (where a new target's
// archive is made) or in the private temporary folder; empty when none.
std::string Leftovers(const ts::TempDir& dir, const ts::ScopedTempFolder& temp) {
  std::string left;
  // Whatever lies in the private folder counts, under any name, because the tests put nothing
  // there themselves.
  for (const auto& name : temp.Files()) left += "temp/" + name + " ";
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    // The targets and source files of the test share this folder, so only names with the temporary
    // marker are counted.
    if (name.find("_AddFileTemp") != std::string::npos) left += name + " ";
  }
  return left;
}

// Pseudo-random but repeatable text: the same length and seed give the same bytes, so a test can
// call it again for the expected content instead of keeping a copy. Seed 3, for instance, first
// makes x 3310558080, whose upper half 50515 leaves 3 when divided by 7, so the text starts with
// "warp ".
std::string Text(size_t n, uint32_t seed) {
  static const char* words[] = {"tessera ", "loom ", "weft ", "warp ", "shuttle ", "heddle ", "reed "};
  std::string s;
  uint32_t x = seed;
  while (s.size() < n) {
    // Unsigned arithmetic wraps at 32 bits, which is the generator's modulus. The choices below
    // use shifted bits, since the lowest bits of such a generator repeat after a few steps.
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 7];
    if ((x >> 8) % 5 == 0) s += std::to_string(x % 1000);
  }
  // The last round can overshoot by up to 10 bytes, an 8-byte word and three digits added at n -
  // 1, so the end is cut to give exactly n.
  s.resize(n);
  return s;
}

// Passes an empty source path, so the data has to be non-empty: a length of 0 makes the call turn
// to the source path, as MemoryTakesPrecedenceOverTheSourceFile shows.
int32_t AddMemory(const std::u16string& zip, const std::string& data, const std::u16string& name,
                  FileHandle pre = kNoFile, int32_t date = kDate) {
  return _ZIP_AddFileFromX(zip, reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<int32_t>(data.size()), u"", name, pre, date);
}

TEST(ZipAdd, WriterStoresTheExactUtf8NameAndDeflatesAtLevel6) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string data = Text(100000, 3);
  ASSERT_NE(ts::RawDeflate(data, 6), ts::RawDeflate(data, 1)) << "the data must tell the levels apart";
  ASSERT_EQ(ZIP_OK,
            ZIP_WriteTempArchive(dir.Win("w.zip"), reinterpret_cast<const uint8_t*>(data.data()),
                                  static_cast<int32_t>(data.size()), u"", u"caf\u00e9\\men\u00fc.txt"));
  const std::string bytes = ts::ReadFile(dir.Posix("w.zip"));
  const std::string utf8 = "caf\xc3\xa9/men\xc3\xbc.txt";
  ASSERT_GE(bytes.size(), 30 + utf8.size());
  const uint16_t flags = ts::Le16(bytes, 6);
  EXPECT_EQ(ZIP_FLAG_DATADESCR, flags & ZIP_FLAG_DATADESCR) << "sizes follow in a descriptor";
  EXPECT_EQ(0, flags & ZIP_FLAG_UTF8) << "the writer sets no UTF-8 flag of its own";
  EXPECT_EQ(8, ts::Le16(bytes, 8));
  EXPECT_EQ(utf8, bytes.substr(30, ts::Le16(bytes, 26)));
  const auto central = ts::ParseCentralDirectory(bytes);
  ASSERT_EQ(1u, central.size());
  EXPECT_EQ(utf8, central[0].name);
  EXPECT_EQ(0, central[0].flags & ZIP_FLAG_UTF8);
  const size_t dataAt = 30 + ts::Le16(bytes, 26) + ts::Le16(bytes, 28);
  const std::string level6 = ts::RawDeflate(data, 6);
  EXPECT_TRUE(bytes.compare(dataAt, level6.size(), level6) == 0) << "deflated at level 6";
}

TEST(ZipAdd, WriterTakesAFileWithItsStatusInBlocks) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string data = Text(5 * 0x100000 + 3, 9);  // three 2 MiB blocks, the last one short
  ts::WriteFile(dir.Posix("src.txt"), data);
  // Read-only: a status both systems give a file (mode 0444, or the
  // read-only attribute), unlike the one a new file has.
  namespace fs = std::filesystem;
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(dir.Posix("src.txt"), readOnly);
  const int32_t status = ZIP_WriteTempArchive(dir.Win("f.zip"), nullptr, 0, dir.Win("src.txt"), u"src.txt");
  fs::permissions(dir.Posix("src.txt"), fs::perms::owner_write, fs::perm_options::add);  // so it can go
  ASSERT_EQ(ZIP_OK, status);
  EXPECT_EQ(data, zt::PythonRead(dir.Posix("f.zip"), "src.txt"));
  const auto r = ts::Run("python3 -c " +
                         ts::Quote("import sys,zipfile\nprint(oct(zipfile.ZipFile(sys.argv[1]).infolist()[0]"
                                   ".external_attr >> 16))") +
                         " " + ts::Quote(dir.Posix("f.zip")));
  EXPECT_EQ("0o100444\n", r.out);
}

TEST(ZipAdd, MissingTargetIsWrittenDirectly) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string target = dir.Posix("add-missing.zip");
  ts::WriteFile(dir.Posix("other"), "");
  // Open on a different, empty file: had the archive been written through this handle, its length
  // would no longer be 0 afterwards.
  const FileHandle unrelated = FileOpenReadWrite(dir.Win("other"), kShareRead);
  // The handle does not belong to the missing path and is not used.
  ASSERT_EQ(ZIP_OK, AddMemory(Win(target), "hello", u"sub\\file.txt", unrelated));
  // The addition must not close a handle it was given; that stays with the caller, here as in the
  // test with an empty target.
  EXPECT_TRUE(FileIsOpen(unrelated));
  EXPECT_EQ(0, FileLength(unrelated));
  FileClose(unrelated);
  EXPECT_EQ("", Leftovers(dir, temp));
  std::vector<ts::PyZipEntry> listed;
  std::string error;
  ASSERT_TRUE(ts::PythonZipList(target, &listed, &error)) << error;
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("sub/file.txt", listed[0].name);
  const int expected[6] = {2022, 9, 29, 14, 30, 58};
  EXPECT_TRUE(std::equal(expected, expected + 6, listed[0].dateTime));
  EXPECT_EQ("hello", zt::PythonRead(target, "sub/file.txt"));
  EXPECT_TRUE(zt::OutsideReaders(target).unzip);
}

TEST(ZipAdd, EmptyTargetWithoutHandleIsReplaced) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string target = dir.Posix("add-empty-nohandle.zip");
  ts::WriteFile(target, "");
  ts::WriteFile(dir.Posix("payload.bin"), Text(3000, 4));
  // Gives the source a date far from kDate, so that a time taken from the file would show in the
  // listing below.
  ts::Run("touch -d '2015-05-05 05:05:05' " + ts::Quote(dir.Posix("payload.bin")));
  ASSERT_EQ(ZIP_OK, _ZIP_AddFileFromX(Win(target), nullptr, 0, dir.Win("payload.bin"), u"payload.bin",
                                      kNoFile, kDate));
  EXPECT_EQ(Text(3000, 4), zt::PythonRead(target, "payload.bin"));
  // The entry carries the date it was given, not the file's own: readers that
  // prefer a time-stamp extra field find none to contradict it.
  const auto info = ts::Run("zipinfo -T " + ts::Quote(target));
  EXPECT_NE(std::string::npos, info.out.find("20220929.143058 payload.bin")) << info.out;
  EXPECT_EQ("", Leftovers(dir, temp));
}

// A caller that holds the empty target around the addition (a front end's
// one hold for all its edits) gets it replaced all the same: on Windows,
// which refuses to replace an open file, that hold is let go for the rename.
// With synchronous writes the new archive is flushed first.
TEST(ZipAdd, EmptyTargetHeldByTheCallerIsReplaced) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string target = dir.Posix("add-empty-held.zip");
  const std::string payload = Text(3000, 5);
  for (const int row : {0, 1, 2, 3}) {
    const bool several = (row & 1) != 0;
    const bool sync = (row & 2) != 0;
    SCOPED_TRACE(std::string(several ? "ZIP_AddEntries64" : "_ZIP_AddFileFromX") +
                 (sync ? ", synchronous writes" : ""));
    ZIP_SetSyncWrites(sync ? 1 : 0);
    ts::WriteFile(target, "");
    ZipHold hold;
    ASSERT_EQ(ZIP_OK, hold.Take(Win(target), true));
    ASSERT_TRUE(hold.holds());
    if (several) {
      std::vector<ZipAddSource> sources(1);
      sources[0].Name = u"held.txt";
      sources[0].Memory = reinterpret_cast<const uint8_t*>(payload.data());
      sources[0].MemorySize = static_cast<int32_t>(payload.size());
      sources[0].FileDateTime = kDate;
      ASSERT_EQ(ZIP_OK, ZIP_AddEntries64(Win(target), sources));
    } else {
      ASSERT_EQ(ZIP_OK, AddMemory(Win(target), payload, u"held.txt"));
    }
    ZIP_SetSyncWrites(0);
    EXPECT_EQ(payload, zt::PythonRead(target, "held.txt"));
    EXPECT_EQ("", Leftovers(dir, temp));
  }
}

TEST(ZipAdd, EmptyTargetThroughAHandleReceivesTheWholeArchive) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string target = dir.Posix("add-empty-handle.zip");
  ts::WriteFile(target, "");
  const uint64_t inode = zt::Inode(target);
  const FileHandle h = FileOpenReadWrite(Win(target), kShareRead | kShareWrite | kShareDelete);
  ts::LogTail log;
  ASSERT_EQ(ZIP_OK, AddMemory(Win(target), "through the handle", u"h.txt", h));
  EXPECT_TRUE(ts::ZipLogHas(log, 3, "_ZIP_AddFileFromX (2189)",
                            ">>>>>>>>>>>>>>>>>>>> destination file has 0 size and prefilehdl is specified"));
  EXPECT_TRUE(FileIsOpen(h));
  EXPECT_EQ(ts::SizeOf(target), FileLength(h));
  // Now the handle's file is an archive: the next addition is copied in through it.
  ASSERT_EQ(ZIP_OK, AddMemory(Win(target), "second", u"second.txt", h));
  EXPECT_TRUE(FileIsOpen(h));
  EXPECT_EQ(ts::SizeOf(target), FileLength(h));
  FileClose(h);
  EXPECT_EQ(inode, zt::Inode(target));
  EXPECT_EQ("", Leftovers(dir, temp));
  EXPECT_EQ("through the handle", zt::PythonRead(target, "h.txt"));
  EXPECT_EQ("second", zt::PythonRead(target, "second.txt"));
  const zt::ReaderVerdicts v = zt::OutsideReaders(target);
  EXPECT_TRUE(v.unzip && v.python && v.sevenZip && v.bsdtarStream) << v.details;
}

// Appends a file to every usable archive of the corpus (the empty one too).
TEST(ZipAdd, AppendToEveryUsableArchive) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string payload = Text(20000, 5);
  ts::WriteFile(dir.Posix("payload.txt"), payload);
  for (const auto& c : ts::MakeZipCorpus(dir)) {
    // Archives for which the engine is expected to refuse a check, a listing or an access to an
    // entry are no base for an append that has to succeed.
    if (c.checkStatus != ZIP_OK || c.entryStatus != ZIP_OK || c.listStatus != ZIP_OK) continue;
    SCOPED_TRACE(c.name);
    const std::string fileName = "add-append-" + c.name + ".zip";
    const std::string target = dir.Posix(fileName);
    // Works on a copy under a name of its own, so the corpus file stays as its writer left it.
    ts::WriteFile(target, ts::ReadFile(c.path));
    const std::string before = ts::ReadFile(target);
    const auto parts = zt::Parts(before);
    const zt::EndRecord end = zt::ReadEnd(before);
    // Taken before the addition, because a reader may already refuse the original; the comparison
    // at the end is made against these verdicts.
    const zt::ReaderVerdicts verdicts = zt::OutsideReaders(target);
    const uint64_t inode = zt::Inode(target);

    ASSERT_EQ(ZIP_OK, _ZIP_AddFileFromX(Win(target), nullptr, 0, dir.Win("payload.txt"), u"new/payload.txt",
                                        kNoFile, kDate));

    const std::string after = ts::ReadFile(target);
    EXPECT_EQ(inode, zt::Inode(target));
    EXPECT_EQ("", Leftovers(dir, temp));
    const auto left = zt::Parts(after);
    const auto central = ts::ParseCentralDirectory(after);
    ASSERT_EQ(parts.size() + 1, left.size());
    // The old entries keep their bytes and their places. The central headers are compared without
    // the offset field, which is checked by itself. For the empty archive the loop has nothing to
    // do.
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_TRUE(parts[i].local == left[i].local);
      EXPECT_TRUE(parts[i].centralNoOffset == left[i].centralNoOffset);
      EXPECT_EQ(parts[i].localOffset, left[i].localOffset);
    }
    EXPECT_EQ("new/payload.txt", left.back().name);
    // The new local part starts where the directory used to start; the directory moves behind it.
    // In an archive without entries or prefix that is offset 0.
    EXPECT_EQ(end.cdOffset, left.back().localOffset);
    // The file grows by exactly one local part and one central header, since the end record and
    // its comment keep their size. With 500 bytes before, a local part of 300 and a central header
    // of 46 + 15 for this name, the result would be 861 bytes.
    EXPECT_EQ(static_cast<int64_t>(before.size()) + left.back().localExtent + central.back().cdhSize,
              static_cast<int64_t>(after.size()));
    EXPECT_EQ(end.entries + 1, zt::ReadEnd(after).entries);
    EXPECT_EQ(end.comment, zt::ReadEnd(after).comment);
    EXPECT_EQ(payload, zt::PythonRead(target, "new/payload.txt"));
    zt::ExpectReadersStillAccept(verdicts, target);
  }
}

TEST(ZipAdd, SameNameWithoutRegardToCaseIsReplacedInPlace) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  ts::FixtureArchive a;
  // The entry to be replaced has a neighbour on each side: the one in front must stay where it is,
  // the one behind has to move.
  for (const char* n : {"first.txt", "README.TXT", "last.txt"}) {
    ts::FixtureEntry e;
    e.name = n;
    e.data = std::string(n) + " old content";
    a.entries.push_back(e);
  }
  const std::string target = dir.Posix("add-replace.zip");
  ts::WriteFile(target, ts::BuildZip(a));
  const auto parts = zt::Parts(ts::ReadFile(target));
  ASSERT_EQ(ZIP_OK, AddMemory(Win(target), Text(5000, 6), u"readme.txt"));
  const std::string after = ts::ReadFile(target);
  const auto left = zt::Parts(after);
  ASSERT_EQ(3u, left.size());
  // The entry keeps its position in the directory but takes the spelling of the new name.
  EXPECT_EQ("readme.txt", left[1].name);
  EXPECT_TRUE(parts[0].local == left[0].local);
  EXPECT_TRUE(parts[2].local == left[2].local);
  // What lies behind the replaced entry shifts by the difference in size. The old local parts take
  // 60 and 62 bytes (30 + name + data), so last.txt starts at 122; with a new part of e bytes it
  // must start at 122 + e - 62 = 60 + e.
  EXPECT_EQ(parts[2].localOffset + left[1].localExtent - parts[1].localExtent, left[2].localOffset);
  EXPECT_EQ(3, zt::ReadEnd(after).entries);
  EXPECT_EQ(Text(5000, 6), zt::PythonRead(target, "readme.txt"));
  EXPECT_TRUE(zt::OutsideReaders(target).unzip);
}

TEST(ZipAdd, Utf8FlagFollowsTheName) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string target = dir.Posix("add-utf8.zip");
  // A default FixtureArchive is just an end record, so the target is a valid archive without
  // entries and not an empty file, which would be handled differently.
  ts::WriteFile(target, ts::BuildZip(ts::FixtureArchive{}));
  ASSERT_EQ(ZIP_OK, AddMemory(Win(target), "ascii", u"plain.txt"));
  ASSERT_EQ(ZIP_OK, AddMemory(Win(target), "accents", u"na\u00efve/\u20ac.txt"));
  const std::string bytes = ts::ReadFile(target);
  const auto central = ts::ParseCentralDirectory(bytes);
  ASSERT_EQ(2u, central.size());
  EXPECT_EQ("plain.txt", central[0].name);
  EXPECT_EQ(
      "na\xc3\xaf"
      "ve/\xe2\x82\xac.txt",
      central[1].name);
  for (const auto& c : central) {
    SCOPED_TRACE(c.name);
    const bool ascii = c.name == "plain.txt";
    // Both headers carry the flags, the local one at offset 6, and a reader may go by either, so
    // the two must agree.
    const uint16_t localFlags = ts::Le16(bytes, static_cast<size_t>(c.localHeaderOffset) + 6);
    EXPECT_EQ(ascii ? 0 : ZIP_FLAG_UTF8, c.flags & ZIP_FLAG_UTF8);
    EXPECT_EQ(ascii ? 0 : ZIP_FLAG_UTF8, localFlags & ZIP_FLAG_UTF8);
  }
  EXPECT_EQ("accents", zt::PythonRead(target, "na\xc3\xafve/\xe2\x82\xac.txt"));
}

TEST(ZipAdd, DateMinusOneIsTheCurrentLocalTime) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string target = dir.Posix("add-now.zip");
  auto now = [] {
    const LocalDateTime t = ClockLocalNow();
    return ZIP_MakeDate(t.year, t.month, t.day, t.hour, t.minute, t.second);
  };
  const int32_t before = now();
  ASSERT_EQ(ZIP_OK, AddMemory(Win(target), "now", u"now.txt", kNoFile, -1));
  const int32_t after = now();
  const auto central = ts::ParseCentralDirectory(ts::ReadFile(target));
  ASSERT_EQ(1u, central.size());
  const int32_t stored = _ZIP_DosDateTimeToDate(central[0].modDate, central[0].modTime);
  EXPECT_EQ(0, stored % 2);
  EXPECT_LE(before - 1, stored);
  EXPECT_GE(after, stored);
}

TEST(ZipAdd, MemoryTakesPrecedenceOverTheSourceFile) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  ts::WriteFile(dir.Posix("file.txt"), "from the file");
  const std::string target = dir.Posix("add-precedence.zip");
  ASSERT_EQ(ZIP_OK, _ZIP_AddFileFromX(Win(target), reinterpret_cast<const uint8_t*>("12345"), 5,
                                      dir.Win("file.txt"), u"m.txt", kNoFile, kDate));
  // The pointer is not null here, yet the length of 0 makes the source file count. Memory is used
  // only when it has bytes.
  ASSERT_EQ(ZIP_OK, _ZIP_AddFileFromX(Win(target), reinterpret_cast<const uint8_t*>("ignored"), 0,
                                      dir.Win("file.txt"), u"f.txt", kNoFile, kDate));
  EXPECT_EQ("12345", zt::PythonRead(target, "m.txt"));
  EXPECT_EQ("from the file", zt::PythonRead(target, "f.txt"));
}

TEST(ZipAdd, FailuresAreReportedAndLeaveTheTargetAlone) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const auto corpus = ts::MakeZipCorpus(dir);
  std::string multidisk;
  for (const auto& c : corpus)
    if (c.name == "hand-multidisk") multidisk = c.path;
  const std::string target = dir.Posix("add-fail-multidisk.zip");
  ts::WriteFile(target, ts::ReadFile(multidisk));
  const std::string before = ts::ReadFile(target);
  ts::LogTail log;

  // The copy into the target fails: the target is as it was, the temporary archive is gone.
  EXPECT_EQ(ZIP_ERR_MULTI_FILE, AddMemory(Win(target), "data", u"x.txt"));
  // Compared inside EXPECT_TRUE, so a failure does not print the binary content of two archives,
  // which EXPECT_EQ would do.
  EXPECT_TRUE(before == ts::ReadFile(target));
  EXPECT_EQ("", Leftovers(dir, temp));
  // The temporary archive for an existing target lies in the private temporary folder and its name
  // starts with the target's file name. The search text stops at the hyphen, so the rest of the
  // name is left open.
  EXPECT_TRUE(log.Contains("Error copying data file2file for >" + TextToUtf8(Win(target)) + "< >" +
                           TextToUtf8(PathFromPosix(temp.path())) + "\\add-fail-multidisk.zip_AddFileTemp-"));

  // A source file that cannot be read.
  EXPECT_EQ(ZIP_ERR_ADDELEMENT,
            _ZIP_AddFileFromX(Win(target), nullptr, 0, dir.Win("no-such-file"), u"y.txt", kNoFile, kDate));
  // The target is still the multi-disk archive, which would be refused too. That the error names
  // the source shows that the source is read before the copy into the target is tried.
  EXPECT_TRUE(ts::ZipLogHas(log, 0, "_ZIP_AddFileFromX (2168)", "ERROR! Couldn't add file to zip!"));
  EXPECT_TRUE(before == ts::ReadFile(target));

  EXPECT_EQ("", Leftovers(dir, temp));

  // A missing target in a missing folder cannot be created.
  EXPECT_EQ(ZIP_ERR_WRITE_FILE, AddMemory(dir.Win("no-folder/add.zip"), "data", u"z.txt"));
  // A new target's archive is made in the target's own folder, so a missing folder already fails
  // at creating the file, with a write error and not an error about the source.
  EXPECT_TRUE(
      ts::ZipLogHas(log, 0, "_ZIP_AddFileFromX (2153)",
                    "ERROR! Couldn't create zip file >" + TextToUtf8(dir.Win("no-folder/add.zip")) + "<"));
  EXPECT_EQ("", Leftovers(dir, temp));
}

TEST(ZipAdd, SourceOf2GiBIsRefusedBeforeAnythingIsWritten) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  {
    // The inner block closes the stream before the addition, so that the file has its full size on
    // disk by then.
    std::ofstream out(dir.Posix("huge.bin"), std::ios::binary);
    // Seeking to 2^31 - 1 and writing one byte gives a length of exactly 2^31, the smallest that
    // no longer fits a signed 32-bit size. The skipped range becomes a hole on file systems that
    // support it, so the file takes little space.
    out.seekp((int64_t{1} << 31) - 1);
    out.put('x');
  }
  const std::string target = dir.Posix("add-huge.zip");
  ts::LogTail log;
  EXPECT_EQ(ZIP_ERR_INVALID,
            _ZIP_AddFileFromX(Win(target), nullptr, 0, dir.Win("huge.bin"), u"huge.bin", kNoFile, kDate));
  // The target was missing before the call, so even an empty file at its path would show that the
  // refusal came too late.
  EXPECT_FALSE(ts::Exists(target));
  EXPECT_TRUE(log.Contains("ERROR! Archives of 2 GiB or more are not supported!"));
}

// A name's length field has 16 bits; the writer below would run past its
// buffer on a longer name, so it is refused before anything is written.
TEST(ZipAdd, NamesLongerThan65535BytesAreRefusedBeforeAnythingIsWritten) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string existing = dir.Posix("add-long-existing.zip");
  ts::FixtureArchive one;
  one.entries = {ts::Stored("kept.txt", "kept")};
  ts::WriteFile(existing, ts::BuildZip(one));
  const std::string before = ts::ReadFile(existing);
  const struct {
    const char* label;
    std::u16string name;
    int32_t result;
  } rows[] = {
      {"65,535 ASCII bytes", std::u16string(65535, u'n'), ZIP_OK},
      {"65,536 ASCII bytes", std::u16string(65536, u'n'), ZIP_ERR_WRONG_PARAMETER},
      {"32,768 two-byte characters", std::u16string(32768, u'\u00e9'), ZIP_ERR_WRONG_PARAMETER},
      {"a long folder part", std::u16string(70000, u'/') + u"x", ZIP_ERR_WRONG_PARAMETER},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string missing = dir.Posix("add-long-missing.zip");
    std::remove(missing.c_str());
    std::remove(dir.Posix("add-long-direct.zip").c_str());
    ts::WriteFile(existing, before);
    ts::LogTail log;
    EXPECT_EQ(row.result, AddMemory(Win(missing), "data", row.name));
    EXPECT_EQ(row.result, AddMemory(Win(existing), "data", row.name));
    EXPECT_EQ(row.result, ZIP_WriteTempArchive(dir.Win("add-long-direct.zip"),
                                                reinterpret_cast<const uint8_t*>("data"), 4, u"", row.name));
    EXPECT_EQ("", Leftovers(dir, temp));
    if (row.result == ZIP_OK) {
      EXPECT_EQ(2u, ts::ParseCentralDirectory(ts::ReadFile(existing)).size());
      EXPECT_TRUE(zt::OutsideReaders(existing).python);
      continue;
    }
    EXPECT_FALSE(ts::Exists(missing));
    EXPECT_FALSE(ts::Exists(dir.Posix("add-long-direct.zip")));
    EXPECT_TRUE(before == ts::ReadFile(existing));
    EXPECT_TRUE(
        log.Contains("_ZIP_AddFileFromX (2147) / ERROR! Entry name longer than 65535 bytes in UTF-8 >"));
  }
}

// Additions to different archives of the same file name, all at once: each
// has a temporary archive of its own and stores its own data.
TEST(ZipAdd, ParallelAdditionsToArchivesOfTheSameFileNameKeepTheirOwnData) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  constexpr int kAdditions = 20;
  ts::FixtureArchive one;
  one.entries = {ts::Stored("first.txt", "first")};
  std::vector<std::string> targets;
  for (int i = 0; i < kAdditions; ++i) {
    // Every archive is called box.zip in a folder of its own, while the temporary archives share
    // one private folder. Temporary names made from the file name alone would collide there.
    std::filesystem::create_directories(dir.Posix("f" + std::to_string(i)));
    targets.push_back(dir.Posix("f" + std::to_string(i) + "/box.zip"));
    ts::WriteFile(targets.back(), ts::BuildZip(one));
  }
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // never reallocates under them; no lock is needed.
  std::vector<int32_t> results(kAdditions, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdditions; ++i) {
    // The index is captured by value, since the loop goes on changing it while the threads run.
    // The vectors are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Large enough that the additions overlap in time.
      results[i] = AddMemory(Win(targets[i]), Text(400000, 100 + i), u"data.txt");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kAdditions; ++i) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(ZIP_OK, results[i]);
    // The seed differs per archive, so data that ended up in the wrong archive would not match.
    EXPECT_TRUE(Text(400000, 100 + i) == zt::PythonRead(targets[i], "data.txt"));
    EXPECT_EQ("first", zt::PythonRead(targets[i], "first.txt"));
  }
  EXPECT_EQ("", Leftovers(dir, temp));
}

// Names of an older writer: 8-bit code-page bytes without bit 11. Replaced
// under the name they are read as, they stay the bytes they were, so every
// reader shows the same name after the replace; a name that differs (in
// letter case) is stored as given.
TEST(ZipAdd, ReplaceUnderTheNameAsReadKeepsTheStoredNameAndItsFlag) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  ts::FixtureArchive a;
  a.entries.push_back(ts::Stored("caf\xe9.txt", "Windows-1252 e-acute"));
  // The literal is split after the escape because b and e are hexadecimal digits: in one piece
  // they would be read as part of the \x81 escape.
  a.entries.push_back(
      ts::Stored("\x81"
                 "ber.txt",
                 "CP437 u-umlaut"));
  a.entries.push_back(ts::Stored("flagged.txt", "ASCII with bit 11"));
  a.entries.back().flags = ZIP_FLAG_UTF8;
  a.entries.push_back(ts::Stored("last.txt", "last"));
  const std::string original = ts::BuildZip(a);
  // The new names are what the stored bytes are read as: 0xE9 as U+00E9, and 0x81, which has no
  // Windows-1252 character, as U+0081. An exact match keeps the stored bytes and flag; another
  // letter case still finds the entry but stores the new name in UTF-8, with bit 11 only when it
  // is not ASCII.
  const struct {
    const char* label;
    size_t entry;
    std::u16string newName;
    std::string storedAfter;
    uint16_t flagsAfter;
  } rows[] = {
      {"Windows-1252 name", 0, u"caf\u00e9.txt", "caf\xe9.txt", 0},
      {"a byte Windows-1252 leaves unassigned", 1, u"\u0081ber.txt",
       "\x81"
       "ber.txt",
       0},
      {"ASCII name with bit 11", 2, u"flagged.txt", "flagged.txt", ZIP_FLAG_UTF8},
      {"another letter case: the new name as given", 0, u"CAF\u00c9.TXT", "CAF\xc3\x89.TXT", ZIP_FLAG_UTF8},
      {"another letter case, ASCII: as given, no bit 11", 2, u"FLAGGED.TXT", "FLAGGED.TXT", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string target = dir.Posix("add-legacy-names.zip");
    // Each row starts from the original bytes, so a replacement made by one row does not carry
    // over to the next.
    ts::WriteFile(target, original);
    std::vector<ts::PyZipEntry> before, after;
    std::string error;
    ASSERT_TRUE(ts::PythonZipList(target, &before, &error)) << error;
    const std::string unzipBefore = ts::Run("unzip -Z1 " + ts::Quote(target)).out;
    const std::string replacement = std::string("new content for ") + row.label;

    ASSERT_EQ(ZIP_OK, AddMemory(Win(target), replacement, row.newName));

    const std::string bytes = ts::ReadFile(target);
    const auto central = ts::ParseCentralDirectory(bytes);
    ASSERT_EQ(4u, central.size());
    const auto& c = central[row.entry];
    // Compared as hex, so that a failure shows the differing bytes even where they are not valid
    // UTF-8.
    EXPECT_EQ(ts::Hex(row.storedAfter), ts::Hex(c.name));
    EXPECT_EQ(row.flagsAfter, c.flags & ZIP_FLAG_UTF8);
    const size_t lfh = static_cast<size_t>(c.localHeaderOffset);
    // The local header has its own copy of the name, with the length at offset 26 and the bytes at
    // 30; it must match the directory's copy.
    EXPECT_EQ(ts::Hex(row.storedAfter), ts::Hex(bytes.substr(lfh + 30, ts::Le16(bytes, lfh + 26))));
    EXPECT_EQ(row.flagsAfter, ts::Le16(bytes, lfh + 6) & ZIP_FLAG_UTF8);
    ASSERT_TRUE(ts::PythonZipList(target, &after, &error)) << error;
    ASSERT_EQ(before.size(), after.size());
    // In the rows with another letter case the stored bytes change, so the listings are expected
    // to differ and are compared only when the name was kept.
    const bool kept = row.storedAfter == before[row.entry].rawName;
    if (kept) {
      for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(before[i].name, after[i].name);
      EXPECT_EQ(unzipBefore, ts::Run("unzip -Z1 " + ts::Quote(target)).out) << "unzip shows the same names";
    }
    // Looks the entry up under Python's own decoding. Without bit 11 Python reads names as CP437,
    // so the byte 0xE9 is not an e-acute to it and the name given to the addition would not be
    // found.
    EXPECT_EQ(replacement, zt::PythonRead(target, after[row.entry].name));
    const zt::ReaderVerdicts v = zt::OutsideReaders(target);
    EXPECT_TRUE(v.unzip && v.python && v.sevenZip) << v.details;
  }
}

}  // namespace

namespace {

// The folder and link entries of ZIP_AddEntries64, appended to every usable
// archive and then replacing an entry: their Unix modes, stored data (the
// link's text, nothing for a folder) and the readers' verdicts.
TEST(ZipAdd, FolderAndLinkEntriesGoInStoredWithTheirUnixModes) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  for (const auto& c : ts::MakeZipCorpus(dir)) {
    if (c.checkStatus != ZIP_OK || c.entryStatus != ZIP_OK || c.listStatus != ZIP_OK) continue;
    SCOPED_TRACE(c.name);
    const std::string target = dir.Posix("add-kinds-" + c.name + ".zip");
    ts::WriteFile(target, ts::ReadFile(c.path));
    const zt::ReaderVerdicts verdicts = zt::OutsideReaders(target);
    std::vector<ZipAddSource> sources(3);
    sources[0].Name = u"new/";
    sources[0].Kind = ZipAddKind::kFolder;
    sources[0].Mode = 0750;
    sources[1].Name = u"new/link";
    sources[1].Kind = ZipAddKind::kLink;
    sources[1].Mode = 0777;
    sources[1].LinkTarget = "../some where/file.txt";
    const std::string data = Text(3000, 9);
    sources[2].Name = u"new/file.txt";
    sources[2].Memory = reinterpret_cast<const uint8_t*>(data.data());
    sources[2].MemorySize = static_cast<int64_t>(data.size());
    for (auto& s : sources) s.FileDateTime = kDate;
    ASSERT_EQ(ZIP_OK, ZIP_AddEntries64(Win(target), sources));
    // The file's entry becomes a link in its place.
    std::vector<ZipAddSource> again(1);
    again[0].Name = u"new/file.txt";
    again[0].Kind = ZipAddKind::kLink;
    again[0].Mode = 0777;
    again[0].LinkTarget = "link";
    again[0].FileDateTime = kDate;
    ASSERT_EQ(ZIP_OK, ZIP_AddEntries64(Win(target), again));
    EXPECT_EQ("", Leftovers(dir, temp));

    std::vector<ZipEntry> entries;
    ASSERT_EQ(ZIP_OK, ZIP_ReadEntries(Win(target), &entries));
    ASSERT_GE(entries.size(), 3u);
    struct Want {
      std::u16string name;
      uint32_t mode;
      std::string data;
    };
    const std::vector<Want> wants = {{u"new/", 040750, ""},
                                     {u"new/link", 0120777, "../some where/file.txt"},
                                     {u"new/file.txt", 0120777, "link"}};
    for (size_t i = 0; i < wants.size(); ++i) {
      const ZipEntry& e = entries[entries.size() - wants.size() + i];
      SCOPED_TRACE(TextToUtf8(wants[i].name));
      EXPECT_EQ(wants[i].name, e.Filename);
      EXPECT_EQ(wants[i].mode, e.ExternalAttributes >> 16);
      EXPECT_EQ(3, e.VersionMadeBy >> 8);  // Unix
      EXPECT_EQ(0, e.Method);
      EXPECT_EQ(kDate & ~1, e.FileDateTime);
      std::string got;
      std::u16string why;
      EXPECT_EQ(ZIP_OK, ZIP_ReadEntryData(
                            Win(target), e,
                            [&](const uint8_t* p, size_t n) {
                              got.append(reinterpret_cast<const char*>(p), n);
                              return true;
                            },
                            &why))
          << TextToUtf8(why);
      EXPECT_EQ(wants[i].data, got);
    }
    zt::ExpectReadersStillAccept(verdicts, target);
  }
}

}  // namespace
