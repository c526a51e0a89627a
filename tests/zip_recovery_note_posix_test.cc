// tessaloom-zip says on standard error when a command, before its own work,
// completed or undid an edit that an earlier process left cut off: the
// archive it then works on is not the one that process left. An edit of the
// module is ended right after its k-th write, for every k, in a child (no
// clean-up, as a kill leaves it); then `tessaloom-zip list` runs on the
// archive, and its standard error must match what the recovery did, told by
// the bytes it left: the archive after the edit, "completed"; the archive
// before it while a journal waited, "undone" (or nothing, for a journal of
// an edit that never touched the archive); no journal, nothing.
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

struct Edit {
  const char* label;
  std::function<int32_t(const std::u16string& zip)> run;
  // What the recovery of a cut-off edit of this kind says at least once over all k.
  const char* mustSay;
};

const Edit kEdits[] = {
    {"remove the first", [](const std::u16string& zip) { return _ZIP_Remove(zip, u"a.bin", kNoFile); },
     "completed"},
    {"append", [](const std::u16string& zip) { return zt::AddNoise(zip, u"new.bin", 5000, kDate); }, "undone"},
};

int RunInChild(const Edit& edit, const std::u16string& zip, int64_t k) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Small chunks, so that the edit moves in many writes.
    ZIP_SetEditChunkForTest(1024);
    FileSetCrashForTest(k, false, kCrashed);
    _exit(edit.run(zip) == ZIP_OK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RecoveryNote : public ::testing::TestWithParam<Edit> {
 protected:
  void SetUp() override { CMLOG_SetLogLevel(-1, u"packer_zip"); }
};

TEST_P(RecoveryNote, ListSaysWhatItsRecoveryDid) {
  const Edit& edit = GetParam();
  ts::TempDir dir;
  const std::string target = dir.Posix("target.zip");
  ASSERT_EQ(0, mkdir(dir.Posix("m").c_str(), 0700));
  ts::WriteFile(dir.Posix("m/a.bin"), ts::Noise(6000, 1));
  ts::WriteFile(dir.Posix("m/b.bin"), ts::Noise(3000, 2));
  ts::WriteFile(dir.Posix("m/c.txt"), std::string(4000, 'c'));
  const ts::CommandResult made =
      ts::Run("cd " + ts::Quote(dir.Posix("m")) + " && zip -q -X " + ts::Quote(target) + " a.bin b.bin c.txt");
  ASSERT_EQ(0, made.exitCode) << made.out;
  const std::string before = ts::ReadFile(target);
  const std::u16string zip = dir.Win("target.zip");

  ASSERT_EQ(0, RunInChild(edit, zip, 0)) << "the edit fails without a crash";
  const std::string after = ts::ReadFile(target);
  ASSERT_NE(before, after);

  // The tool's standard error, the archive named as the command line names it.
  const std::string prefix = "tessaloom-zip: target.zip: an interrupted edit was ";
  const std::string list = "cd " + ts::Quote(dir.path()) + " && " + ts::Quote(ts::BinaryDir() + "/tessaloom-zip") +
                           " list target.zip >/dev/null 2>err.txt";
  int said = 0;
  int64_t k = 1;
  for (;; ++k) {
    SCOPED_TRACE(std::string(edit.label) + ": end at write " + std::to_string(k));
    ts::WriteFile(target, before);
    const int code = RunInChild(edit, zip, k);
    if (code == 0) break;
    ASSERT_EQ(kCrashed, code);
    const bool journal = ts::Exists(target + "-journal");
    const ts::CommandResult listed = ts::Run(list);
    ASSERT_EQ(0, listed.exitCode) << ts::ReadFile(dir.Posix("err.txt"));
    const std::string err = ts::ReadFile(dir.Posix("err.txt"));
    const std::string now = ts::ReadFile(target);
    ASSERT_TRUE(now == before || now == after);
    ASSERT_FALSE(ts::Exists(target + "-journal"));
    if (!journal) {
      EXPECT_EQ("", err) << "nothing was recovered";
    } else if (now == after) {
      EXPECT_EQ(prefix + "completed first\n", err);
    } else if (!err.empty()) {
      EXPECT_EQ(prefix + "undone first\n", err);
    }
    if (err == prefix + edit.mustSay + " first\n") ++said;
    ASSERT_LT(k, 5000) << "the edit never ends";
  }
  EXPECT_GT(said, 0) << "no cut-off edit was " << edit.mustSay;
  std::printf("%s: %lld writes, %d recoveries said \"%s\"\n", edit.label, static_cast<long long>(k - 1), said,
              edit.mustSay);
}

INSTANTIATE_TEST_SUITE_P(Edits, RecoveryNote, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<Edit>& info) {
                           std::string name = info.param.label;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
