// The power-loss model of the module's durable edits. Each edit kind runs once
// with every write, truncation, reservation, creation and deletion of the
// archive and its journal and every flush recorded (the file layer's trace
// seam). A loss of power keeps, of each file, what its last flush covered
// and any subset of the later changes (torn at 512-byte sectors too), and of
// the folder what its last flush covered and a prefix of the later name
// changes. Every such state between two flushes is built, recovered, and must
// be byte for byte the archive before the edit or after it, with no journal
// left; so must every state that a second loss leaves during that recovery.
// A device whose flushes fail fails the edit, and the next call recovers.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

constexpr int32_t kDate = 1664461858;  // 2022-09-29 14:30:58
constexpr int64_t kSector = 512;

enum FileId { kArchive = 0, kJournal = 1 };

struct Change {
  FileTraceKind kind;
  int64_t offset = 0;
  std::string data;
};

// One recorded step: a change or flush of a file, or a name change or flush of the folder.
struct Step {
  FileTraceKind kind;
  int file = -1;  // kArchive or kJournal for file steps
  Change change;
};

struct Recorder {
  uint64_t archiveInode = 0;
  uint64_t journalInode = 0;
  std::u16string journalPath;
  std::vector<Step> steps;
};

void Hear(const FileTraceEvent& e, void* context) {
  auto* r = static_cast<Recorder*>(context);
  if (e.kind == kTraceCreate && e.path == r->journalPath) {
    r->journalInode = e.inode;
    r->steps.push_back({kTraceCreate, kJournal, {}});
    return;
  }
  if (e.kind == kTraceDelete) {
    if (e.path == r->journalPath) r->steps.push_back({kTraceDelete, kJournal, {}});
    return;
  }
  if (e.kind == kTraceSyncFolder) {
    if (PathFolderPart(e.path) == PathFolderPart(r->journalPath))
      r->steps.push_back({kTraceSyncFolder, -1, {}});
    return;
  }
  const int file = e.inode == r->archiveInode                           ? kArchive
                   : r->journalInode != 0 && e.inode == r->journalInode ? kJournal
                                                                        : -1;
  if (file < 0) return;
  r->steps.push_back({e.kind, file, {e.kind, e.offset, e.data}});
}

void Apply(std::string* bytes, const Change& c) {
  switch (c.kind) {
    case kTraceWrite: {
      const size_t end = static_cast<size_t>(c.offset) + c.data.size();
      if (bytes->size() < end) bytes->resize(end, '\0');
      bytes->replace(static_cast<size_t>(c.offset), c.data.size(), c.data);
      break;
    }
    case kTraceTruncate:
      bytes->resize(static_cast<size_t>(c.offset), '\0');
      break;
    case kTraceReserve:
      if (bytes->size() < static_cast<size_t>(c.offset)) bytes->resize(static_cast<size_t>(c.offset), '\0');
      break;
    default:
      break;
  }
}

// The contents a loss may leave of a file: `durable` and a subset of
// `pending` applied in order; all subsets when few, else a deterministic
// sample (none, all, prefixes, suffixes, single omissions), and writes torn
// at a sector boundary (only their first sectors, or only their later ones).
std::vector<std::string> Outcomes(const std::string& durable, const std::vector<Change>& pending) {
  std::vector<std::vector<bool>> picks;
  const size_t n = pending.size();
  if (n <= 6) {
    for (uint32_t m = 0; m < (1u << n); ++m) {
      std::vector<bool> p(n);
      for (size_t i = 0; i < n; ++i) p[i] = (m >> i) & 1;
      picks.push_back(p);
    }
  } else {
    for (size_t k = 0; k <= n; ++k) {
      std::vector<bool> prefix(n, false), suffix(n, false);
      for (size_t i = 0; i < k; ++i) prefix[i] = true;
      for (size_t i = n - k; i < n; ++i) suffix[i] = true;
      picks.push_back(prefix);
      picks.push_back(suffix);
    }
    for (size_t i = 0; i < n; ++i) {
      std::vector<bool> p(n, true);
      p[i] = false;
      picks.push_back(p);
    }
  }
  std::vector<std::string> out;
  for (const auto& p : picks) {
    std::string b = durable;
    for (size_t i = 0; i < n; ++i)
      if (p[i]) Apply(&b, pending[i]);
    out.push_back(b);
  }
  // Torn writes: everything else applied, the write cut at its first sector boundary.
  for (size_t w = 0; w < n; ++w) {
    const Change& c = pending[w];
    if (c.kind != kTraceWrite) continue;
    const int64_t cut = (c.offset / kSector + 1) * kSector;
    if (cut >= c.offset + static_cast<int64_t>(c.data.size())) continue;
    const size_t head = static_cast<size_t>(cut - c.offset);
    for (const bool first : {true, false}) {
      std::string b = durable;
      for (size_t i = 0; i < n; ++i) {
        if (i != w) {
          Apply(&b, pending[i]);
          continue;
        }
        Change part = c;
        if (first) {
          part.data = c.data.substr(0, head);
        } else {
          part.offset = cut;
          part.data = c.data.substr(head);
        }
        Apply(&b, part);
      }
      out.push_back(b);
    }
  }
  return out;
}

// What a loss leaves: the archive, and the journal if its name survives.
struct State {
  std::string archive;
  bool journalExists = false;
  std::string journal;
  bool operator<(const State& o) const {
    return std::tie(archive, journalExists, journal) < std::tie(o.archive, o.journalExists, o.journal);
  }
};

// Every state a loss may leave at each point of `steps`, which start from `start`.
std::set<State> LossStates(const State& start, const std::vector<Step>& steps, State* durableAtEnd) {
  std::string durable[2] = {start.archive, start.journal};
  std::vector<Change> pending[2];
  bool nameDurable = start.journalExists;
  std::vector<FileTraceKind> names;  // create and delete since the folder's last flush
  std::set<State> states;
  const auto collect = [&] {
    // The name: as the folder's last flush left it, or after a prefix of the later changes.
    std::vector<bool> exists = {nameDurable};
    bool e = nameDurable;
    for (FileTraceKind k : names) exists.push_back(e = (k == kTraceCreate));
    const auto archives = Outcomes(durable[kArchive], pending[kArchive]);
    const auto journals = Outcomes(durable[kJournal], pending[kJournal]);
    const bool few = archives.size() * journals.size() <= 4096;
    for (size_t a = 0; a < archives.size(); ++a)
      for (size_t j = 0; j < journals.size(); ++j) {
        if (!few && !(a == 0 || a + 1 == archives.size() || j == 0 || j + 1 == journals.size())) continue;
        for (const bool there : exists) states.insert({archives[a], there, there ? journals[j] : ""});
      }
  };
  collect();
  for (const Step& s : steps) {
    switch (s.kind) {
      case kTraceSync:
        for (const Change& c : pending[s.file]) Apply(&durable[s.file], c);
        pending[s.file].clear();
        break;
      case kTraceSyncFolder:
        for (FileTraceKind k : names) nameDurable = k == kTraceCreate;
        names.clear();
        break;
      case kTraceCreate:
        durable[kJournal].clear();
        pending[kJournal].clear();
        names.push_back(kTraceCreate);
        break;
      case kTraceDelete:
        names.push_back(kTraceDelete);
        break;
      default:
        pending[s.file].push_back(s.change);
        break;
    }
    collect();
  }
  durableAtEnd->archive = durable[kArchive];
  durableAtEnd->journalExists = nameDurable;
  durableAtEnd->journal = nameDurable ? durable[kJournal] : "";
  return states;
}

// Puts a state on disk: the archive rewritten in place (truncated, so its
// inode is kept), the journal made anew as a private file, as the module
// makes it.
void Put(const ts::TempDir& dir, const State& s) {
  const uint64_t inode = zt::Inode(dir.Posix("a.zip"));
  ts::WriteFile(dir.Posix("a.zip"), s.archive);
  ASSERT_EQ(inode, zt::Inode(dir.Posix("a.zip")));
  ASSERT_TRUE(ts::SameBytes(s.archive, ts::ReadFile(dir.Posix("a.zip"))));
  FileDelete(dir.Win("a.zip-journal"));
  ASSERT_FALSE(ts::Exists(dir.Posix("a.zip-journal")));
  if (!s.journalExists) return;
  ScopedFile journal(FileCreatePrivate(dir.Win("a.zip-journal")));
  ASSERT_NE(kNoFile, journal.get());
  ASSERT_EQ(static_cast<int64_t>(s.journal.size()),
            FileWrite(journal.get(), s.journal.data(), static_cast<int64_t>(s.journal.size())));
}

// Runs `work` with the trace on.
Recorder Record(const ts::TempDir& dir, const std::function<void()>& work) {
  Recorder r;
  r.archiveInode = zt::Inode(dir.Posix("a.zip"));
  r.journalPath = ZIP_JournalPath(dir.Win("a.zip"));
  r.journalInode = zt::Inode(dir.Posix("a.zip-journal"));  // a journal the work finds there
  FileSetTraceForTest(&Hear, &r);
  work();
  FileSetTraceForTest(nullptr, nullptr);
  return r;
}

struct Edit {
  const char* label;
  std::vector<std::string> members;  // empty: an archive of no entries
  std::function<int32_t(const ts::TempDir&)> run;
  bool zip64 = false;  // the archives in ZIP64 form (Archive64)
};

int32_t AddNoise(const ts::TempDir& d, const char16_t* name, size_t size) {
  return zt::AddNoise(d.Win("a.zip"), name, size, kDate);
}

const std::vector<std::string> kThree = {"a.bin", "b.bin", "c.bin"};
const std::vector<std::string> kFive = {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"};

const Edit kEdits[] = {
    {"remove the first", kThree,
     [](const ts::TempDir& d) { return _ZIP_Remove(d.Win("a.zip"), u"a.bin", kNoFile); }},
    {"remove the middle", kThree,
     [](const ts::TempDir& d) { return _ZIP_Remove(d.Win("a.zip"), u"b.bin", kNoFile); }},
    {"remove the last", kThree,
     [](const ts::TempDir& d) { return _ZIP_Remove(d.Win("a.zip"), u"c.bin", kNoFile); }},
    {"remove several apart", kFive,
     [](const ts::TempDir& d) {
       return ZIP_RemoveEntries64(d.Win("a.zip"), {u"b.bin", u"d.bin"});
     }},
    {"add several, one a replace", kFive,
     [](const ts::TempDir& d) {
       static const std::string data[2] = {std::string(4000, 'n'), std::string(1200, 'm')};
       std::vector<ZipAddSource> sources(2);
       sources[0].Name = u"c.bin";
       sources[1].Name = u"new.bin";
       for (size_t i = 0; i < 2; ++i) {
         sources[i].Memory = reinterpret_cast<const uint8_t*>(data[i].data());
         sources[i].MemorySize = static_cast<int32_t>(data[i].size());
         sources[i].FileDateTime = kDate;
       }
       return ZIP_AddEntries64(d.Win("a.zip"), sources);
     }},
    {"replace by a larger", kThree, [](const ts::TempDir& d) { return AddNoise(d, u"a.bin", 9000); }},
    {"replace by a little larger", kThree, [](const ts::TempDir& d) { return AddNoise(d, u"a.bin", 3040); }},
    {"replace by a smaller", kThree, [](const ts::TempDir& d) { return AddNoise(d, u"b.bin", 300); }},
    {"append", kThree, [](const ts::TempDir& d) { return AddNoise(d, u"new.bin", 5000); }},
    {"copy an entry in", kThree,
     [](const ts::TempDir& d) {
       return zt::CopyEntryInto(d.Win("a.zip"), d.Win("source.zip"), u"s.bin", nullptr);
     }},
    {"add to an empty archive", {}, [](const ts::TempDir& d) { return AddNoise(d, u"first.bin", 4000); }},
    {"touch", kThree,
     [](const ts::TempDir& d) { return _ZIP_ModifyHeader(d.Win("a.zip"), u"b.bin", kDate, 1, 1); }},
    {"rename, same length", kThree,
     [](const ts::TempDir& d) { return ZIP_RenameEntry64(d.Win("a.zip"), u"b.bin", u"x.bin", 1); }},
    {"rename, longer", kThree,
     [](const ts::TempDir& d) {
       return ZIP_RenameEntry64(d.Win("a.zip"), u"a.bin", u"dir/a-longer.bin", 1);
     }},
    {"rename, shorter", kThree,
     [](const ts::TempDir& d) { return ZIP_RenameEntry64(d.Win("a.zip"), u"b.bin", u"b", 1); }},
    {"archive comment", kThree,
     [](const ts::TempDir& d) { return ZIP_SetComment64(d.Win("a.zip"), std::string(700, 'c')); }},
    {"entry comment", kThree,
     [](const ts::TempDir& d) {
       return ZIP_SetEntryComment64(d.Win("a.zip"), u"b.bin", std::string(900, 'e'), 1);
     }},
    {"chmod", kThree,
     [](const ts::TempDir& d) {
       return ZIP_SetMode64(d.Win("a.zip"), {u"a.bin", u"c.bin"}, "0751", 1);
     }},
    {"ZIP64, rename, shorter", kThree,
     [](const ts::TempDir& d) { return ZIP_RenameEntry64(d.Win("a.zip"), u"b.bin", u"b", 1); }, true},
    {"ZIP64, entry comment", kThree,
     [](const ts::TempDir& d) {
       return ZIP_SetEntryComment64(d.Win("a.zip"), u"b.bin", std::string(900, 'e'), 1);
     },
     true},
    {"ZIP64, remove several apart", kFive,
     [](const ts::TempDir& d) {
       return ZIP_RemoveEntries64(d.Win("a.zip"), {u"b.bin", u"d.bin"});
     },
     true},
    {"ZIP64, add several, one a replace", kFive,
     [](const ts::TempDir& d) {
       static const std::string data[2] = {std::string(4000, 'n'), std::string(1200, 'm')};
       std::vector<ZipAddSource> sources(2);
       sources[0].Name = u"b.bin";
       sources[1].Name = u"new.bin";
       for (size_t i = 0; i < 2; ++i) {
         sources[i].Memory = reinterpret_cast<const uint8_t*>(data[i].data());
         sources[i].MemorySize = static_cast<int32_t>(data[i].size());
         sources[i].FileDateTime = kDate;
       }
       return ZIP_AddEntries64(d.Win("a.zip"), sources);
     },
     true},
    {"ZIP64, copy an entry in", kThree,
     [](const ts::TempDir& d) { return ZIP_CopyEntry64(d.Win("a.zip"), d.Win("source.zip"), u"s.bin", 1); },
     true},
};

void PrintTo(const Edit& e, std::ostream* out) { *out << e.label; }

std::string Archive(const std::vector<std::string>& members) {
  ts::FixtureArchive a;
  for (size_t i = 0; i < members.size(); ++i)
    a.entries.push_back(ts::Stored(members[i], ts::Noise(3000 - 400 * i, static_cast<uint32_t>(i + 1))));
  return ts::BuildZip(a);
}

// The same in ZIP64 form: every header's sizes in a ZIP64 extra field (the
// 32-bit fields saturated), a ZIP64 end record and locator in front of a
// saturated end record.
std::string Archive64(const std::vector<std::string>& members) {
  auto field = [](const std::string& data) {
    std::string f("\x01\x00\x10\x00", 4);
    for (int twice = 0; twice < 2; ++twice)
      for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>((uint64_t{data.size()} >> (8 * i)) & 0xFF));
    return f;
  };
  ts::FixtureArchive a;
  for (size_t i = 0; i < members.size(); ++i) {
    ts::FixtureEntry e = ts::Stored(members[i], ts::Noise(3000 - 400 * i, static_cast<uint32_t>(i + 1)));
    e.comprSize = 0xFFFFFFFF;
    e.uncomprSize = 0xFFFFFFFF;
    e.localExtra = field(e.data);
    e.centralExtra = field(e.data);
    a.entries.push_back(e);
  }
  std::string zip = ts::BuildZip(a);
  const size_t endAt = zip.size() - 22;
  const uint64_t count = ts::Le16(zip, endAt + 10);
  const uint64_t size = ts::Le32(zip, endAt + 12);
  const uint64_t offset = ts::Le32(zip, endAt + 16);
  std::string records;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) records.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(0x06064B50, 4);
  put(44, 8);
  put(45, 2);
  put(45, 2);
  put(0, 8);
  put(count, 8);
  put(count, 8);
  put(size, 8);
  put(offset, 8);
  put(0x07064B50, 4);
  put(0, 4);
  put(endAt, 8);
  put(1, 4);
  std::string end = zip.substr(endAt);
  end.replace(8, 12, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12));
  return zip.substr(0, endAt) + records + end;
}

class PowerLoss : public ::testing::TestWithParam<Edit> {
 protected:
  void SetUp() override {
    CMLOG_SetLogLevel(-1, u"packer_zip");
    // Small chunks, so that these archives move in several of them between flushes.
    ZIP_SetEditChunkForTest(1000);
    ZIP_SetSyncWrites(1);
  }
  void TearDown() override {
    ZIP_SetSyncWrites(0);
    ZIP_SetEditChunkForTest(0);
    FileSetSyncFaultForTest(-1);
    FileSetWriteFaultForTest(-1);
  }
};

// Recovers the state on disk; answers whether it is `before` or `after` with no journal.
::testing::AssertionResult Recovers(const ts::TempDir& dir, const std::string& before,
                                    const std::string& after) {
  ZipRecovery report;
  const int32_t status = ZIP_RecoverHeldArchive(dir.Win("a.zip"), &report);
  if (status != ZIP_OK)
    return ::testing::AssertionFailure() << "recovery failed: " << status << " " << TextToUtf8(report.Reason);
  if (ts::Exists(dir.Posix("a.zip-journal"))) return ::testing::AssertionFailure() << "a journal is left";
  const std::string now = ts::ReadFile(dir.Posix("a.zip"));
  if (now != before && now != after)
    return ::testing::AssertionFailure() << "neither before nor after; length " << now.size() << " (before "
                                         << before.size() << ", after " << after.size() << ")";
  return ::testing::AssertionSuccess();
}

TEST_P(PowerLoss, EveryStateALossLeavesRecoversToBeforeOrAfter) {
  const Edit& edit = GetParam();
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string before = edit.zip64 ? Archive64(edit.members) : Archive(edit.members);
  ts::WriteFile(dir.Posix("source.zip"), edit.zip64 ? Archive64({"s.bin"}) : Archive({"s.bin"}));
  if (edit.zip64) {
    const ts::CommandResult readers = ts::Run("unzip -tqq " + ts::Quote(dir.Posix("source.zip")));
    ASSERT_EQ(0, readers.exitCode) << "the ZIP64 fixture is no archive: " << readers.out;
  }
  ts::WriteFile(dir.Posix("a.zip"), before);

  int32_t status = ZIP_NOT_OK;
  const Recorder r = Record(dir, [&] { status = edit.run(dir); });
  ASSERT_EQ(ZIP_OK, status);
  const std::string after = ts::ReadFile(dir.Posix("a.zip"));
  ASSERT_NE(before, after);
  int flushes = 0;
  for (const Step& s : r.steps) flushes += s.kind == kTraceSync || s.kind == kTraceSyncFolder;

  State end;
  const std::set<State> states = LossStates({before, false, ""}, r.steps, &end);
  // Once the edit has returned, what is durable is the edited archive alone.
  EXPECT_TRUE(ts::SameBytes(after, end.archive));
  EXPECT_FALSE(end.journalExists);

  int befores = 0, afters = 0, seconds = 0, index = 0;
  for (const State& s : states) {
    SCOPED_TRACE(std::string(edit.label) + ": loss state " + std::to_string(index));
    Put(dir, s);
    // Every 7th state also loses power during its recovery.
    const bool second = index++ % 7 == 0;
    if (!second) {
      ASSERT_TRUE(Recovers(dir, before, after));
    } else {
      int32_t recovered = ZIP_NOT_OK;
      const Recorder rr = Record(dir, [&] { recovered = ZIP_RecoverHeldArchive(dir.Win("a.zip")); });
      ASSERT_EQ(ZIP_OK, recovered);
      const std::string done = ts::ReadFile(dir.Posix("a.zip"));
      State recoveryEnd;
      for (const State& t : LossStates(s, rr.steps, &recoveryEnd)) {
        Put(dir, t);
        ASSERT_TRUE(Recovers(dir, before, after)) << "after a second loss";
        ++seconds;
      }
      // A recovery that returned left its result durable.
      EXPECT_EQ(done, recoveryEnd.archive);
      EXPECT_FALSE(recoveryEnd.journalExists);
    }
    (ts::ReadFile(dir.Posix("a.zip")) == before ? befores : afters)++;
  }
  std::printf(
      "%s: %zu steps, %d flushes, %zu loss states (%d before, %d after), %d states of a second loss\n",
      edit.label, r.steps.size(), flushes, states.size(), befores, afters, seconds);
  EXPECT_GT(afters, 0);
  EXPECT_GT(befores, 0);
}

INSTANTIATE_TEST_SUITE_P(Edits, PowerLoss, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<Edit>& info) {
                           std::string name = info.param.label;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// A device whose flushes (or writes) start failing at any point of a
// durable removal: the edit fails (or had already made its result durable),
// and the next call finds the archive before or after.
TEST_F(PowerLoss, AFailingFlushFailsTheEditAndTheNextCallRecovers) {
  ts::TempDir dir;
  const std::string before = Archive(kThree);
  ts::WriteFile(dir.Posix("a.zip"), before);
  ASSERT_EQ(ZIP_OK, _ZIP_Remove(dir.Win("a.zip"), u"a.bin", kNoFile));
  const std::string after = ts::ReadFile(dir.Posix("a.zip"));
  int failed = 0;
  for (int64_t n = 0;; ++n) {
    SCOPED_TRACE("flushes before the fault: " + std::to_string(n));
    ts::WriteFile(dir.Posix("a.zip"), before);
    FileSetSyncFaultForTest(n);
    const int32_t status = _ZIP_Remove(dir.Win("a.zip"), u"a.bin", kNoFile);
    FileSetSyncFaultForTest(-1);
    if (status == ZIP_OK) {
      EXPECT_TRUE(ts::SameBytes(after, ts::ReadFile(dir.Posix("a.zip"))));
      EXPECT_FALSE(ts::Exists(dir.Posix("a.zip-journal")));
      break;
    }
    ++failed;
    ASSERT_TRUE(Recovers(dir, before, after));
    ASSERT_LT(n, 200);
  }
  EXPECT_GT(failed, 3);
  // Writes that come up short at any byte of the edit: the same.
  failed = 0;
  for (int64_t budget = 0;; budget += 997) {
    SCOPED_TRACE("bytes before the fault: " + std::to_string(budget));
    ts::WriteFile(dir.Posix("a.zip"), before);
    FileSetWriteFaultForTest(budget);
    const int32_t status = _ZIP_Remove(dir.Win("a.zip"), u"a.bin", kNoFile);
    FileSetWriteFaultForTest(-1);
    if (status == ZIP_OK) break;
    ++failed;
    ASSERT_TRUE(Recovers(dir, before, after));
    ASSERT_LT(budget, 1'000'000);
  }
  EXPECT_GT(failed, 3);
}

}  // namespace
