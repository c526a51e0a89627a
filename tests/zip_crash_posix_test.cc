// Every edit of the ZIP module, ended at every write: the process stops with
// _exit, no clean-up, right after its k-th write, truncation or reservation
// (and, in a second pass, in the middle of that write), for every k, on small
// archives of four writers (Info-ZIP zip, Python's zipfile, bsdtar, and Info-ZIP
// zip with ZIP64 forced, whose archives only the 64-bit edits take). Then
// one module call on the archive (a listing) recovers it, and the archive must
// be byte for byte the archive before the edit or the one after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "support/test_support.h"
#include "zip_edit_fixture.h"

namespace {

constexpr int kCrashed = 77;
constexpr int32_t kDate = 1664461858;  // 2022-09-29 14:30:58

// The members: noise (stored by every writer) and text (deflated).
void WriteMembers(const ts::TempDir& dir, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string data = i % 2 == 0 ? ts::Noise(1500 + 700 * i, static_cast<uint32_t>(i + 1))
                                        : std::string(2000 + 300 * i, static_cast<char>('a' + i));
    ts::WriteFile(dir.Posix("m/" + names[i]), data);
  }
}

std::string Join(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += " " + ts::Quote(n);
  return s;
}

struct Writer {
  const char* label;
  // Writes archive `out` of the members named, from folder m/.
  std::string (*command)(const std::string& m, const std::string& out, const std::vector<std::string>& names);
  // Its archives are ZIP64 ones, which only the 64-bit edits take.
  bool zip64 = false;
};

const Writer kWriters[] = {
    {"Info-ZIP zip",
     [](const std::string& m, const std::string& out, const std::vector<std::string>& names) {
       return "cd " + ts::Quote(m) + " && zip -q -X " + ts::Quote(out) + Join(names);
     }},
    {"Python zipfile",
     [](const std::string& m, const std::string& out, const std::vector<std::string>& names) {
       std::string list;
       for (const std::string& n : names) list += "'" + n + "',";
       return "cd " + ts::Quote(m) +
              " && python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'," +
              "zipfile.ZIP_DEFLATED); [z.write(n) for n in [" + list + "]]; z.close()\" " + ts::Quote(out);
     }},
    {"bsdtar",
     [](const std::string& m, const std::string& out, const std::vector<std::string>& names) {
       return "cd " + ts::Quote(m) + " && bsdtar --format zip -cf " + ts::Quote(out) + Join(names);
     }},
    // ZIP64 forced: a ZIP64 end record and locator with small values, ZIP64
    // extra fields in the local and central headers.
    {"Info-ZIP zip ZIP64",
     [](const std::string& m, const std::string& out, const std::vector<std::string>& names) {
       return "cd " + ts::Quote(m) + " && zip -q -X -fz " + ts::Quote(out) + Join(names);
     },
     true},
};

struct Edit {
  const char* label;
  std::vector<std::string> members;  // of the archive edited ("" none: an empty archive)
  std::function<int32_t(const ts::TempDir&)> run;
  bool wide = false;  // through the 64-bit interface, which takes ZIP64 archives too
};

int32_t AddMemory(const ts::TempDir& dir, const char16_t* name, size_t size) {
  return zt::AddNoise(dir.Win("target.zip"), name, size, kDate);
}

int32_t CopyFromSource(const ts::TempDir& dir) {
  return zt::CopyEntryInto(dir.Win("target.zip"), dir.Win("source.zip"), u"s.bin", nullptr);
}

const std::vector<std::string> kThree = {"a.txt", "b.txt", "c.txt"};
const std::vector<std::string> kFive = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};

// Several new entries from memory in one addition (`replaced` names one of
// the archive's).
int32_t AddMany(const ts::TempDir& dir, const char16_t* replaced) {
  static const std::string data[3] = {ts::Noise(3000, 21), std::string(2500, 'q'), ts::Noise(700, 22)};
  std::vector<ZipAddSource> sources(3);
  const char16_t* names[3] = {u"n1.bin", replaced, u"n3.bin"};
  for (size_t i = 0; i < 3; ++i) {
    sources[i].Name = names[i];
    sources[i].Memory = reinterpret_cast<const uint8_t*>(data[i].data());
    sources[i].MemorySize = static_cast<int32_t>(data[i].size());
    sources[i].FileDateTime = kDate;
  }
  return ZIP_AddEntries64(dir.Win("target.zip"), sources);
}

int32_t AddOne(const ts::TempDir& dir, const char16_t* name, size_t size) {
  static const std::string data = ts::Noise(8000, 23);
  std::vector<ZipAddSource> sources(1);
  sources[0].Name = name;
  sources[0].Memory = reinterpret_cast<const uint8_t*>(data.data());
  sources[0].MemorySize = static_cast<int32_t>(size);
  sources[0].FileDateTime = kDate;
  return ZIP_AddEntries64(dir.Win("target.zip"), sources);
}

int32_t RemoveMany(const ts::TempDir& dir, const std::vector<std::u16string>& names) {
  return ZIP_RemoveEntries64(dir.Win("target.zip"), names);
}

const Edit kEdits[] = {
    {"remove the first", kThree,
     [](const ts::TempDir& d) { return _ZIP_Remove(d.Win("target.zip"), u"a.txt", kNoFile); }},
    {"remove the middle", kThree,
     [](const ts::TempDir& d) { return _ZIP_Remove(d.Win("target.zip"), u"b.txt", kNoFile); }},
    {"remove the last", kThree,
     [](const ts::TempDir& d) { return _ZIP_Remove(d.Win("target.zip"), u"c.txt", kNoFile); }},
    {"remove the only",
     {"a.txt"},
     [](const ts::TempDir& d) { return _ZIP_Remove(d.Win("target.zip"), u"a.txt", kNoFile); }},
    {"remove several apart", kFive,
     [](const ts::TempDir& d) {
       return RemoveMany(d, {u"b.txt", u"d.txt"});
     },
     true},
    {"remove several with the last", kFive,
     [](const ts::TempDir& d) {
       return RemoveMany(d, {u"e.txt", u"a.txt", u"c.txt"});
     },
     true},
    {"remove every one", kThree,
     [](const ts::TempDir& d) {
       return RemoveMany(d, {u"a.txt", u"b.txt", u"c.txt"});
     },
     true},
    {"add several", kThree, [](const ts::TempDir& d) { return AddMany(d, u"n2.bin"); }, true},
    {"add several, one a replace", kFive, [](const ts::TempDir& d) { return AddMany(d, u"b.txt"); }, true},
    {"add one", kThree, [](const ts::TempDir& d) { return AddOne(d, u"one.bin", 6000); }, true},
    {"replace one by a larger", kThree, [](const ts::TempDir& d) { return AddOne(d, u"a.txt", 8000); }, true},
    {"copy an entry in, 64-bit", kThree,
     [](const ts::TempDir& d) {
       return ZIP_CopyEntry64(d.Win("target.zip"), d.Win("source.zip"), u"s.bin", 1);
     },
     true},
    {"copy over an entry, 64-bit", kThree,
     [](const ts::TempDir& d) {
       return ZIP_CopyEntry64(d.Win("target.zip"), d.Win("over.zip"), u"b.txt", 1);
     },
     true},
    {"replace by a larger", kThree, [](const ts::TempDir& d) { return AddMemory(d, u"a.txt", 9000); }},
    {"replace by a smaller", kThree, [](const ts::TempDir& d) { return AddMemory(d, u"b.txt", 300); }},
    {"append", kThree, [](const ts::TempDir& d) { return AddMemory(d, u"new.bin", 5000); }},
    {"copy an entry in", kThree, [](const ts::TempDir& d) { return CopyFromSource(d); }},
    {"add to an empty archive", {}, [](const ts::TempDir& d) { return AddMemory(d, u"first.bin", 4000); }},
    {"touch", kThree,
     [](const ts::TempDir& d) {
       return _ZIP_ModifyHeader(d.Win("target.zip"), u"b.txt", kDate + 86400, 1, 1);
     }},
    {"rename, same length", kThree,
     [](const ts::TempDir& d) { return ZIP_RenameEntry64(d.Win("target.zip"), u"b.txt", u"x.txt", 1); },
     true},
    {"rename, longer", kThree,
     [](const ts::TempDir& d) {
       return ZIP_RenameEntry64(d.Win("target.zip"), u"a.txt", u"folder/a-longer-name.txt", 1);
     },
     true},
    {"rename, shorter", kThree,
     [](const ts::TempDir& d) { return ZIP_RenameEntry64(d.Win("target.zip"), u"b.txt", u"b", 1); }, true},
    {"archive comment", kThree,
     [](const ts::TempDir& d) { return ZIP_SetComment64(d.Win("target.zip"), std::string(700, 'c')); }, true},
    {"entry comment", kThree,
     [](const ts::TempDir& d) {
       return ZIP_SetEntryComment64(d.Win("target.zip"), u"b.txt", std::string(900, 'e'), 1);
     },
     true},
    {"chmod", kThree,
     [](const ts::TempDir& d) {
       return ZIP_SetMode64(d.Win("target.zip"), {u"a.txt", u"c.txt"}, "0751", 1);
     },
     true},
};

struct Case {
  const Writer* writer;
  const Edit* edit;
};

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Writer& w : kWriters)
    for (const Edit& e : kEdits)
      if (e.wide || !w.zip64) cases.push_back({&w, &e});
  return cases;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.writer->label << ", " << c.edit->label; }

class ZipCrash : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    CMLOG_SetLogLevel(-1, u"packer_zip");
    // Small chunks, so that even these archives move in many of them.
    ZIP_SetEditChunkForTest(1024);
  }
  void TearDown() override { ZIP_SetEditChunkForTest(0); }
};

int RunInChild(const ts::TempDir& dir, const Edit& edit, int64_t k, bool torn) {
  const pid_t pid = fork();
  if (pid == 0) {
    FileSetCrashForTest(k, torn, kCrashed);
    _exit(edit.run(dir) == ZIP_OK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(ZipCrash, EveryWriteCanBeTheLastAndTheArchiveIsBeforeOrAfter) {
  const Writer& writer = *GetParam().writer;
  const Edit& edit = *GetParam().edit;
  ts::TempDir dir;
  const std::string target = dir.Posix("target.zip");
  ASSERT_EQ(0, mkdir(dir.Posix("m").c_str(), 0700));

  std::string before;
  if (edit.members.empty()) {
    // What every writer makes of no members: the end record alone.
    before = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  } else {
    WriteMembers(dir, kFive);
    const ts::CommandResult made = ts::Run(writer.command(dir.Posix("m"), target, edit.members));
    ASSERT_EQ(0, made.exitCode) << made.out;
    before = ts::ReadFile(target);
  }
  {
    ts::WriteFile(dir.Posix("m/s.bin"), ts::Noise(2500, 9));
    const ts::CommandResult made =
        ts::Run(writer.command(dir.Posix("m"), dir.Posix("source.zip"), {"s.bin"}));
    ASSERT_EQ(0, made.exitCode) << made.out;
    // Another b.txt, to be copied over the target's.
    ts::WriteFile(dir.Posix("m/b.txt"), ts::Noise(1900, 10));
    const ts::CommandResult over = ts::Run(writer.command(dir.Posix("m"), dir.Posix("over.zip"), {"b.txt"}));
    ASSERT_EQ(0, over.exitCode) << over.out;
  }

  ts::WriteFile(target, before);
  ASSERT_EQ(0, RunInChild(dir, edit, 0, false)) << "the edit fails without a crash";
  const std::string after = ts::ReadFile(target);
  ASSERT_NE(before, after);
  const ts::CommandResult readers = ts::Run("unzip -tqq " + ts::Quote(target));
  // An archive left without entries is only a warning to unzip.
  const bool empty = readers.exitCode == 1 && readers.out.find("zipfile is empty") != std::string::npos;
  ASSERT_TRUE(readers.exitCode == 0 || empty) << "unzip rejects the edited archive: " << readers.out;

  for (const bool torn : {false, true}) {
    int befores = 0, afters = 0;
    int64_t k = 1;
    for (;; ++k) {
      SCOPED_TRACE(std::string(writer.label) + ", " + edit.label + (torn ? ", torn" : "") +
                   ": end at write " + std::to_string(k));
      ts::WriteFile(target, before);
      const int code = RunInChild(dir, edit, k, torn);
      if (code == 0) break;
      ASSERT_EQ(kCrashed, code);
      std::vector<EntryInfo> list;
      ZipModeArgs args;
      args.EntryList = &list;
      (void)_ZIP_Common(dir.Win("target.zip"), PKZIP_Mode_GetEntryList, u"", 0, args, kNoFile);
      const std::string now = ts::ReadFile(target);
      ASSERT_TRUE(now == before || now == after) << ts::SameBytes(after, now).message();
      (now == before ? befores : afters)++;
      ASSERT_FALSE(ts::Exists(target + "-journal"));
      ASSERT_LT(k, 5000) << "the edit never ends";
    }
    std::printf("%s, %s%s: %lld writes, recovered %d times to before, %d to after\n", writer.label,
                edit.label, torn ? " (torn)" : "", static_cast<long long>(k - 1), befores, afters);
  }
}

INSTANTIATE_TEST_SUITE_P(Edits, ZipCrash, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name =
                               std::string(info.param.writer->label) + "_" + info.param.edit->label;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
