// Reading entries' data: the directory as a list of entries, the data
// streamed in blocks and checked against CRC-32 and sizes, each kind of bad
// entry refused with its status and reason; name comparison; the progress
// hook of edits; and the recovery's report of what it did.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/inflater.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"

namespace {

// One entry whose headers say what the fields say, whatever its data is.
struct OneEntry {
  std::string name = "e.bin";
  uint16_t method = 8;
  uint16_t flags = 0;
  std::string payload;  // the bytes after the local header
  uint32_t crc = 0;
  uint32_t comprSize = 0;
  uint32_t size = 0;

  std::string Bytes() const {
    const std::string head = ts::LeBytes(method, 2) + ts::LeBytes(0x7000, 2) + ts::LeBytes(0x5539, 2) +
                             ts::LeBytes(crc, 4) + ts::LeBytes(comprSize, 4) + ts::LeBytes(size, 4) +
                             ts::LeBytes(static_cast<uint32_t>(name.size()), 2) + ts::LeBytes(0, 2);
    const std::string local =
        ts::LeBytes(0x04034B50, 4) + ts::LeBytes(20, 2) + ts::LeBytes(flags, 2) + head + name;
    const std::string central = ts::LeBytes(0x02014B50, 4) + ts::LeBytes(20, 2) + ts::LeBytes(20, 2) +
                                ts::LeBytes(flags, 2) + head + ts::LeBytes(0, 2) + ts::LeBytes(0, 2) +
                                ts::LeBytes(0, 2) + ts::LeBytes(0, 4) + ts::LeBytes(0, 4) + name;
    const uint32_t cd = static_cast<uint32_t>(local.size() + payload.size());
    return local + payload + central + ts::LeBytes(0x06054B50, 4) + ts::LeBytes(0, 4) + ts::LeBytes(1, 2) +
           ts::LeBytes(1, 2) + ts::LeBytes(static_cast<uint32_t>(central.size()), 4) + ts::LeBytes(cd, 4) +
           ts::LeBytes(0, 2);
  }
};

OneEntry Deflated(const std::string& data) {
  OneEntry e;
  e.payload = ts::RawDeflate(data);
  e.crc = ts::Crc32(data);
  e.comprSize = static_cast<uint32_t>(e.payload.size());
  e.size = static_cast<uint32_t>(data.size());
  return e;
}

OneEntry StoredEntry(const std::string& data) {
  OneEntry e;
  e.method = 0;
  e.payload = data;
  e.crc = ts::Crc32(data);
  e.comprSize = e.size = static_cast<uint32_t>(data.size());
  return e;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (x >> 16) % 7);
  }
  return s;
}

struct Read {
  int32_t status = 0;
  std::u16string reason;
  std::string data;
  size_t blocks = 0;
  size_t largest = 0;
};

Read ReadFirst(const std::u16string& zip) {
  Read r;
  std::vector<ZipEntry> entries;
  r.status = ZIP_ReadEntries(zip, &entries);
  if (r.status != ZIP_OK || entries.empty()) return r;
  r.status = ZIP_ReadEntryData(
      zip, entries[0],
      [&](const uint8_t* p, size_t n) {
        r.data.append(reinterpret_cast<const char*>(p), n);
        ++r.blocks;
        r.largest = std::max(r.largest, n);
        return true;
      },
      &r.reason);
  return r;
}

class ZipExtractTest : public ::testing::Test {
 protected:
  void SetUp() override { CMLOG_SetLogLevel(3, u"packer_zip"); }
};

// The reading of entries' data, run on each inflate backend: both must give
// the same bytes and the same verdicts with the same reasons.
using packer_zip_internal::ZipInflateBackend;
class ZipEntryDataTest : public ::testing::TestWithParam<ZipInflateBackend> {
 protected:
  void SetUp() override {
    CMLOG_SetLogLevel(3, u"packer_zip");
    if (GetParam() == ZipInflateBackend::kIsal && !packer_zip_internal::ZIP_IsalBuiltIn())
      GTEST_SKIP() << "this build has no ISA-L";
    packer_zip_internal::ZIP_SetInflateBackend(GetParam());
  }
  void TearDown() override {
    packer_zip_internal::ZIP_SetInflateBackend(packer_zip_internal::ZIP_IsalBuiltIn() ? ZipInflateBackend::kIsal
                                                                                    : ZipInflateBackend::kZlib);
  }
};
INSTANTIATE_TEST_SUITE_P(Backends, ZipEntryDataTest,
                         ::testing::Values(ZipInflateBackend::kZlib, ZipInflateBackend::kIsal),
                         [](const auto& info) { return info.param == ZipInflateBackend::kZlib ? "zlib" : "isal"; });

TEST_F(ZipExtractTest, TheDirectoryBecomesAListOfEntries) {
  ts::TempDir dir;
  ts::FixtureArchive a;
  a.entries = {ts::Stored("one.txt", "first"), ts::Stored("dir/two.txt", std::string(300, 't'))};
  const std::u16string zip = ts::Put(dir, "a.zip", ts::BuildZip(a));
  std::vector<ZipEntry> entries;
  ASSERT_EQ(ZIP_OK, ZIP_ReadEntries(zip, &entries));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(1, entries[0].EntryNumber);
  EXPECT_EQ(u"one.txt", entries[0].Filename);
  EXPECT_EQ(5, entries[0].UncomprSize);
  EXPECT_EQ(2, entries[1].EntryNumber);
  EXPECT_EQ(u"dir/two.txt", entries[1].Filename);
  EXPECT_EQ(ts::Crc32(std::string(300, 't')), entries[1].CRC32);
  EXPECT_LT(entries[0].LFHOffset, entries[1].LFHOffset);

  EXPECT_EQ(ZIP_ERR_READ_FILE, ZIP_ReadEntries(dir.Win("missing.zip"), &entries));
  ts::WriteFile(dir.Posix("text.zip"), "just text, no archive");
  EXPECT_EQ(ZIP_ERR_INVALID, ZIP_ReadEntries(dir.Win("text.zip"), &entries));
}

// The walk hands over the list's entries, field by field, on every archive
// of the corpus (damaged ones answer the same status once the good entries
// before the fault are handed over), and a visitor's status ends it there.
TEST_F(ZipExtractTest, TheWalkOfTheDirectoryHandsOverTheListOneByOne) {
  ts::TempDir dir;
  const auto fields = [](const ZipEntry& e) {
    return std::to_string(e.EntryNumber) + "|" + TextToUtf8(e.Filename) + "|" + ts::Hex(e.NameBytes) + "|" +
           std::to_string(e.CDHOffset) + "|" + std::to_string(e.LFHOffset) + "|" +
           std::to_string(e.DirectoryOffset) + "|" + std::to_string(e.Method) + "|" + std::to_string(e.Flags) +
           "|" + std::to_string(e.VersionMadeBy) + "|" + std::to_string(e.ExternalAttributes) + "|" +
           std::to_string(e.CRC32) + "|" + std::to_string(e.ComprSize) + "|" + std::to_string(e.UncomprSize) +
           "|" + std::to_string(e.FileDateTime) + "|" + std::to_string(e.HasUnixTime) + "|" +
           std::to_string(e.UnixTime) + "|" + std::to_string(e.Wide);
  };
  size_t walked = 0;
  for (const ts::CorpusArchive& a : ts::MakeZipCorpus(dir)) {
    SCOPED_TRACE(a.name);
    const std::u16string zip = PathFromPosix(a.path);
    std::vector<ZipEntry> entries;
    const int32_t listed = ZIP_ReadEntries(zip, &entries);
    std::vector<std::string> seen;
    EXPECT_EQ(listed, ZIP_ForEachEntry(zip, [&](const ZipEntry& e) {
                seen.push_back(fields(e));
                return ZIP_OK;
              }));
    ASSERT_EQ(entries.size(), seen.size());
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(fields(entries[i]), seen[i]) << i;
    walked += seen.size();
    if (listed != ZIP_OK || entries.size() < 2) continue;
    size_t visits = 0;
    EXPECT_EQ(ZIP_ERR_WRITE_FILE, ZIP_ForEachEntry(zip, [&](const ZipEntry&) {
                return ++visits == 2 ? ZIP_ERR_WRITE_FILE : ZIP_OK;
              }));
    EXPECT_EQ(2u, visits);
  }
  EXPECT_GT(walked, 0u);
}

TEST_P(ZipEntryDataTest, GoodEntriesStreamInBlocksOfAtMost64KiB) {
  ts::TempDir dir;
  const std::string data = Pattern(300000);
  const struct {
    const char* label;
    OneEntry entry;
  } cases[] = {
      {"deflated", Deflated(data)}, {"stored", StoredEntry(data)}, {"empty stored", StoredEntry("")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::u16string zip = ts::Put(dir, "a.zip", c.entry.Bytes());
    const Read r = ReadFirst(zip);
    EXPECT_EQ(ZIP_OK, r.status) << TextToUtf8(r.reason);
    EXPECT_EQ(c.entry.method == 0 && c.entry.size == 0 ? "" : data, r.data);
    EXPECT_LE(r.largest, 65536u);
    if (!r.data.empty()) {
      EXPECT_GT(r.blocks, 1u);
    }
    // The reader of many entries hands the same bytes in blocks of up to 1 MiB.
    std::vector<ZipEntry> entries;
    ASSERT_EQ(ZIP_OK, ZIP_ReadEntries(zip, &entries));
    ZipEntryReader reader;
    ASSERT_EQ(ZIP_OK, reader.Open(zip));
    std::string seen;
    size_t largest = 0;
    std::u16string why;
    EXPECT_EQ(ZIP_OK, reader.Read(
                          entries[0],
                          [&](const uint8_t* p, size_t n) {
                            seen.append(reinterpret_cast<const char*>(p), n);
                            largest = std::max(largest, n);
                            return true;
                          },
                          &why))
        << TextToUtf8(why);
    EXPECT_EQ(r.data, seen);
    EXPECT_LE(largest, ZIP_READER_BLOCK);
    if (!seen.empty()) {
      EXPECT_GT(largest, 65536u);  // an extraction writes in large blocks
    }
  }
}

TEST_P(ZipEntryDataTest, BadEntriesAreRefusedWithTheirReason) {
  ts::TempDir dir;
  const std::string data = Pattern(200000);
  struct Case {
    const char* label;
    OneEntry entry;
    int32_t status;
    const char* reason;
    size_t mostDelivered;  // bytes the sink may have seen
  };
  std::vector<Case> cases;
  {
    OneEntry e = Deflated(data);
    e.crc ^= 1;
    cases.push_back({"wrong CRC-32", e, ZIP_ERR_INVALID, "bad CRC-32", data.size()});
  }
  {
    OneEntry e = StoredEntry("stored bytes");
    e.size = 5;
    cases.push_back({"stored with two sizes", e, ZIP_ERR_INVALID, "sizes differ", 0});
  }
  {
    OneEntry e = StoredEntry("secret");
    e.flags = 1;
    cases.push_back({"encrypted", e, ZIP_ERR_WRONG_PARAMETER, "encrypted entry", 0});
  }
  {
    OneEntry e = StoredEntry("bzip2");
    e.method = 12;
    cases.push_back({"unknown method", e, ZIP_ERR_WRONG_PARAMETER, "compression method 12", 0});
  }
  {
    OneEntry e = Deflated(std::string(5000000, '\0'));
    e.size = 1000;
    cases.push_back({"inflates past its size", e, ZIP_ERR_INVALID, "inflates to more than", 1000});
  }
  {
    OneEntry e = Deflated(data);
    for (size_t i = 10; i < 60; ++i) e.payload[i] = static_cast<char>(0xFF);
    cases.push_back({"damaged deflate data", e, ZIP_ERR_INFLATE_ERROR, "damaged", data.size()});
  }
  {
    OneEntry e = Deflated(data);
    e.payload.resize(e.payload.size() / 2);
    e.comprSize = static_cast<uint32_t>(e.payload.size());
    cases.push_back({"deflate data cut short", e, ZIP_ERR_INFLATE_ERROR, "ends early", data.size()});
  }
  {
    OneEntry e = Deflated(data);
    e.payload += "behind";  // counted in the compressed size, but no part of the stream
    e.comprSize = static_cast<uint32_t>(e.payload.size());
    cases.push_back({"bytes behind the deflate stream", e, ZIP_ERR_INVALID, "ends before its compressed size",
                     data.size()});
  }
  {
    OneEntry e = StoredEntry("short");
    e.comprSize = e.size = 500;
    cases.push_back({"data into the directory", e, ZIP_ERR_INVALID, "runs into the directory", 0});
  }
  {
    OneEntry e = Deflated(data);
    e.size = static_cast<uint32_t>(data.size() + 10);
    cases.push_back({"size larger than the data", e, ZIP_ERR_INVALID, "size 200000 instead of", data.size()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::u16string zip = ts::Put(dir, "a.zip", c.entry.Bytes());
    const Read r = ReadFirst(zip);
    EXPECT_EQ(c.status, r.status);
    EXPECT_NE(std::string::npos, TextToUtf8(r.reason).find(c.reason)) << TextToUtf8(r.reason);
    EXPECT_LE(r.data.size(), c.mostDelivered);
    std::vector<ZipEntry> entries;
    ASSERT_EQ(ZIP_OK, ZIP_ReadEntries(zip, &entries));
    std::u16string why;
    EXPECT_EQ(c.status, ZIP_VerifyEntry(zip, entries[0], &why));
    EXPECT_EQ(r.reason, why);
    size_t reports = 0;
    EXPECT_EQ(ZIP_OK, ZIP_VerifyEntries(zip, {&entries[0]},
                                        [&](const ZipEntry&, int32_t status, const std::u16string& reason) {
                                          ++reports;
                                          EXPECT_EQ(c.status, status);
                                          EXPECT_EQ(r.reason, reason);
                                        }));
    EXPECT_EQ(1u, reports);
    // The reader of many entries, with its larger blocks, judges alike.
    ZipEntryReader reader;
    ASSERT_EQ(ZIP_OK, reader.Open(zip));
    std::string seen;
    EXPECT_EQ(c.status, reader.Read(
                            entries[0],
                            [&](const uint8_t* p, size_t n) {
                              seen.append(reinterpret_cast<const char*>(p), n);
                              return true;
                            },
                            &why));
    EXPECT_EQ(r.reason, why);
    EXPECT_LE(seen.size(), c.mostDelivered);
  }
}

// Many entries checked from one opening of the archive: the first read of an
// entry takes its local header and, when small, its data; a local extra field
// longer than that read, data longer than a block, an entry standing right
// before the directory and a bad one between good ones are each read right.
TEST_P(ZipEntryDataTest, EntriesAreVerifiedInTurnFromOneOpening) {
  ts::TempDir dir;
  ts::FixtureArchive a;
  a.entries.push_back(ts::Stored("small.txt", "a small entry"));
  ts::FixtureEntry wide = ts::Stored("wide-extra.txt", Pattern(700));
  wide.localExtra = std::string("\xFE\xCA", 2) + ts::LeBytes(296, 2) + std::string(296, 'x');
  a.entries.push_back(wide);
  ts::FixtureEntry bad = ts::Stored("bad-crc.txt", Pattern(90));
  bad.crc = ts::Crc32(Pattern(90)) ^ 0x10;
  a.entries.push_back(bad);
  a.entries.push_back(ts::Stored("big.bin", Pattern(200000)));
  a.entries.push_back(ts::Stored("empty", ""));
  a.entries.push_back(ts::Stored("last.txt", "right before the directory"));
  const std::u16string zip = ts::Put(dir, "a.zip", ts::BuildZip(a));
  std::vector<ZipEntry> entries;
  ASSERT_EQ(ZIP_OK, ZIP_ReadEntries(zip, &entries));
  ASSERT_EQ(6u, entries.size());
  std::vector<const ZipEntry*> all;
  for (const ZipEntry& e : entries) all.push_back(&e);

  std::vector<std::u16string> names;
  std::vector<int32_t> statuses;
  std::vector<std::u16string> reasons;
  ASSERT_EQ(ZIP_OK,
            ZIP_VerifyEntries(zip, all, [&](const ZipEntry& e, int32_t status, const std::u16string& why) {
              names.push_back(e.Filename);
              statuses.push_back(status);
              reasons.push_back(why);
            }));
  const std::vector<std::u16string> expectNames = {u"small.txt", u"wide-extra.txt", u"bad-crc.txt",
                                                   u"big.bin",   u"empty",          u"last.txt"};
  EXPECT_EQ(expectNames, names);
  EXPECT_EQ((std::vector<int32_t>{ZIP_OK, ZIP_OK, ZIP_ERR_INVALID, ZIP_OK, ZIP_OK, ZIP_OK}), statuses);
  for (size_t i = 0; i < entries.size() && i < statuses.size(); ++i) {
    SCOPED_TRACE(TextToUtf8(entries[i].Filename));
    std::u16string why;
    EXPECT_EQ(ZIP_VerifyEntry(zip, entries[i], &why), statuses[i]);
    EXPECT_EQ(why, reasons[i]);
  }
  EXPECT_NE(std::string::npos, TextToUtf8(reasons[2]).find("bad CRC-32"));

  // Backwards, each entry before the bytes read ahead for the one after it.
  std::vector<const ZipEntry*> backwards(all.rbegin(), all.rend());
  std::vector<int32_t> backStatuses;
  ASSERT_EQ(ZIP_OK,
            ZIP_VerifyEntries(zip, backwards, [&](const ZipEntry&, int32_t status, const std::u16string&) {
              backStatuses.push_back(status);
            }));
  EXPECT_EQ(std::vector<int32_t>(statuses.rbegin(), statuses.rend()), backStatuses);

  // The data read with the first read is the entry's own, not its neighbours'.
  std::string read;
  ASSERT_EQ(ZIP_OK, ZIP_ReadEntryData(
                        zip, entries[1],
                        [&](const uint8_t* p, size_t n) {
                          read.append(reinterpret_cast<const char*>(p), n);
                          return true;
                        },
                        nullptr));
  EXPECT_EQ(Pattern(700), read);

  size_t reports = 0;
  EXPECT_EQ(ZIP_ERR_READ_FILE,
            ZIP_VerifyEntries(dir.Win("missing.zip"), all,
                              [&](const ZipEntry&, int32_t, const std::u16string&) { ++reports; }));
  EXPECT_EQ(0u, reports);
}

TEST_P(ZipEntryDataTest, ASinkThatStopsEndsTheRead) {
  ts::TempDir dir;
  const std::u16string zip = ts::Put(dir, "a.zip", Deflated(Pattern(300000)).Bytes());
  std::vector<ZipEntry> entries;
  ASSERT_EQ(ZIP_OK, ZIP_ReadEntries(zip, &entries));
  size_t calls = 0;
  std::u16string why;
  EXPECT_EQ(ZIP_ERR_WRITE_FILE,
            ZIP_ReadEntryData(
                zip, entries[0], [&](const uint8_t*, size_t) { return ++calls < 2; }, &why));
  EXPECT_EQ(2u, calls);
}

TEST_F(ZipExtractTest, NamesCompareExactlyOrWithoutCase) {
  const struct {
    const char16_t* a;
    const char16_t* b;
    int32_t caseSensitive;
    bool equal;
  } rows[] = {
      {u"README", u"README", 1, true},   {u"README", u"readme", 1, false}, {u"README", u"readme", 0, true},
      {u"Ünï.txt", u"üNÏ.TXT", 0, true}, {u"a/b", u"a\\b", 0, false},      {u"a", u"a ", 0, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.equal, ZIP_NamesEqual(r.a, r.b, r.caseSensitive))
        << TextToUtf8(r.a) << " / " << TextToUtf8(r.b) << " / " << r.caseSensitive;
  }
}

struct Seen {
  std::vector<std::pair<int64_t, int64_t>> calls;
};

void Record(const ZipProgress& progress, void* context) {
  EXPECT_EQ(0, progress.FilesTotal);
  static_cast<Seen*>(context)->calls.emplace_back(progress.Done, progress.Total);
}

void RecordAll(const ZipProgress& progress, void* context) {
  static_cast<std::vector<ZipProgress>*>(context)->push_back(progress);
}

TEST_F(ZipExtractTest, AnEditReportsTheBytesItMoves) {
  ts::TempDir dir;
  ts::FixtureArchive a;
  a.entries = {ts::Stored("first", std::string(1000, 'f')), ts::Stored("second", Pattern(3000000))};
  const std::string bytes = ts::BuildZip(a);
  const std::u16string zip = ts::Put(dir, "a.zip", bytes);
  Seen seen;
  ZIP_SetProgressHook(&Record, &seen);
  ASSERT_EQ(ZIP_OK, _ZIP_Remove(zip, u"first", kNoFile));
  ZIP_SetProgressHook(nullptr, nullptr);
  ASSERT_FALSE(seen.calls.empty());
  // The shift moves the whole second entry; the count only grows and ends at the total.
  EXPECT_GE(seen.calls.back().second, 3000000);
  EXPECT_EQ(seen.calls.back().first, seen.calls.back().second);
  for (size_t i = 1; i < seen.calls.size(); ++i) EXPECT_GE(seen.calls[i].first, seen.calls[i - 1].first);

  // Without a hook nothing is called.
  const std::u16string again = ts::Put(dir, "b.zip", bytes);
  seen.calls.clear();
  ASSERT_EQ(ZIP_OK, _ZIP_Remove(again, u"first", kNoFile));
  EXPECT_TRUE(seen.calls.empty());
}

// An addition reports each file it has compressed, with the bytes of the
// sources so far, before its edit moves any byte; a new archive and an
// existing one alike.
TEST_F(ZipExtractTest, AnAdditionReportsTheFilesItCompresses) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "to an existing archive" : "a new archive");
    ts::TempDir dir;
    std::u16string zip = dir.Win("a.zip");
    if (existing) {
      ts::FixtureArchive a;
      a.entries = {ts::Stored("old", std::string(5000, 'o'))};
      zip = ts::Put(dir, "a.zip", ts::BuildZip(a));
    }
    const std::string one(100, '1'), two = Pattern(70000), three(3, '3');
    const std::string onDisk = Pattern(2000);
    ts::WriteFile(dir.Posix("four"), onDisk);
    std::vector<ZipAddSource> sources(4);
    const std::string* memory[] = {&one, &two, &three};
    for (size_t i = 0; i < 3; ++i) {
      sources[i].Memory = reinterpret_cast<const uint8_t*>(memory[i]->data());
      sources[i].MemorySize = static_cast<int32_t>(memory[i]->size());
      sources[i].Name = u"m" + TextFromUtf8(std::to_string(i));
    }
    sources[3].SourceFile = dir.Win("four");
    sources[3].Name = u"four";
    std::vector<ZipProgress> seen;
    ZIP_SetProgressHook(&RecordAll, &seen);
    const int32_t status = ZIP_AddEntries64(zip, sources);
    ZIP_SetProgressHook(nullptr, nullptr);
    ASSERT_EQ(ZIP_OK, status);

    const int64_t total = 100 + 70000 + 3 + 2000;
    const int64_t sums[] = {100, 70100, 70103, total};
    ASSERT_GE(seen.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(static_cast<int64_t>(i + 1), seen[i].FilesDone) << i;
      EXPECT_EQ(4, seen[i].FilesTotal) << i;
      EXPECT_EQ(sums[i], seen[i].Done) << i;
      EXPECT_EQ(total, seen[i].Total) << i;
    }
    // Then only the bytes moved, if any are.
    for (size_t i = 4; i < seen.size(); ++i) EXPECT_EQ(0, seen[i].FilesTotal) << i;
    if (existing) {
      EXPECT_GT(seen.size(), 4u);
    }
  }
}

TEST_F(ZipExtractTest, RecoveryOnItsOwnSaysWhatItDid) {
  ts::TempDir dir;
  ts::FixtureArchive a;
  a.entries = {ts::Stored("first", std::string(1000, 'f')), ts::Stored("second", std::string(2000, 's'))};
  const std::string bytes = ts::BuildZip(a);
  const std::u16string zip = ts::Put(dir, "a.zip", bytes);
  const std::string journal = dir.Posix("a.zip-journal");
  ZipRecovery report;

  EXPECT_EQ(ZIP_OK, ZIP_RecoverArchive(zip, &report));
  EXPECT_EQ(ZipRecoveryOutcome::kNothingToDo, report.Outcome);

  // The journal's magic without a whole header: an edit that never began.
  ts::WriteFile(journal, "TLZIPJN2" + std::string(4088, '\0'));
  ::chmod(journal.c_str(), 0600);
  EXPECT_EQ(ZIP_OK, ZIP_RecoverArchive(zip, &report));
  EXPECT_EQ(ZipRecoveryOutcome::kNeverBegan, report.Outcome);
  EXPECT_FALSE(ts::Exists(journal));

  ts::WriteFile(journal, "TLZIPJN2" + std::string(4088, '\x01'));
  ::chmod(journal.c_str(), 0600);
  EXPECT_EQ(ZIP_ERR_INVALID, ZIP_RecoverArchive(zip, &report));
  EXPECT_EQ(ZipRecoveryOutcome::kLeftAlone, report.Outcome);
  EXPECT_NE(std::string::npos, TextToUtf8(report.Reason).find("damaged"));
  EXPECT_TRUE(ts::Exists(journal));
  ::unlink(journal.c_str());

  EXPECT_EQ(ZIP_ERR_READ_FILE, ZIP_RecoverArchive(dir.Win("missing.zip"), &report));

  // Edits stopped at each of their writes (the log's among them): a removal
  // is completed, an append undone or completed, and the archive is whole
  // afterwards.
  std::set<ZipRecoveryOutcome> outcomes;
  for (int edit = 0; edit < 2; ++edit) {
    for (int64_t stop = 1; stop < 160; ++stop) {
      ts::WriteFile(dir.Posix("a.zip"), bytes);
      FileSetStopForTest(stop, false);
      const int32_t status = edit == 0 ? _ZIP_Remove(zip, u"first", kNoFile)
                                       : _ZIP_AddFileFromX(zip, reinterpret_cast<const uint8_t*>("added"), 5,
                                                           u"", u"third", kNoFile, -1);
      FileSetStopForTest(0, false);
      if (status == ZIP_OK && !ts::Exists(journal)) continue;
      ASSERT_EQ(ZIP_OK, ZIP_RecoverArchive(zip, &report)) << edit << " " << stop;
      outcomes.insert(report.Outcome);
      std::vector<ZipEntry> entries;
      EXPECT_EQ(ZIP_OK, ZIP_ReadEntries(zip, &entries)) << edit << " " << stop;
      EXPECT_FALSE(ts::Exists(journal));
    }
  }
  EXPECT_TRUE(outcomes.count(ZipRecoveryOutcome::kCompleted));
  EXPECT_TRUE(outcomes.count(ZipRecoveryOutcome::kUndone));
}

}  // namespace
