// The tool of the POSIX build (tessaloom-zip, run from the shell) on ZIP64
// archives: a damaged entry refuses a removal of several names whole, and
// remove, add and copy edit a ZIP64 archive in place. The module's own
// calls on the same archives: zip_wide_edit_test.cc.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "support/test_support.h"
#include "zip_wide_fixture.h"

namespace {

using namespace zw;

TEST(ZipWideEditTool, ADamagedSecondEntryRefusesTheRemovalWhole) {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string before = PackWithDamagedThirdLocalHeader();
  ts::WriteFile(dir.Posix("a.zip"), before);
  const ts::CommandResult tool = ts::Run("XDG_RUNTIME_DIR=" + ts::Quote(temp.path()) + " " +
                                         ts::Quote(ts::BinaryDir() + "/tessaloom-zip") + " remove " +
                                         ts::Quote(dir.Posix("a.zip")) + " a.txt c.txt");
  EXPECT_NE(0, tool.exitCode) << tool.out;
  EXPECT_TRUE(ts::SameBytes(before, ts::ReadFile(dir.Posix("a.zip"))));
}

TEST(ZipWideEditTool, RemoveAddAndCopyEditAZip64ArchiveInPlace) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::vector<Member> members = Members(Form::kDescriptor64);
  const std::string zip = dir.Posix("a.zip");
  ts::WriteFile(zip, Pack(members, true));
  ts::WriteFile(dir.Posix("source.zip"), Pack({{"s.bin", kSourceS, true, Form::kOffset64}}, true));
  ts::WriteFile(dir.Posix("new.bin"), kNew);
  const std::string tool = "cd " + ts::Quote(dir.path()) + " && XDG_RUNTIME_DIR=" + ts::Quote(temp.path()) +
                           " " + ts::Quote(ts::BinaryDir() + "/tessaloom-zip") + " ";
  Model model = ModelOf(members);
  struct Step {
    std::string args;
    std::function<Model(const Model&)> expected;
  };
  const Step steps[] = {
      {"remove a.zip dup.txt b.bin",
       [](const Model& m) {
         return Removed(m, {"dup.txt", "b.bin"});
       }},
      {"add a.zip new.bin", [](const Model& m) { return Added(m, "new.bin", kNew); }},
      {"add --name c.txt a.zip new.bin", [](const Model& m) { return Added(m, "c.txt", kNew); }},
      {"copy a.zip source.zip s.bin", [](const Model& m) { return Added(m, "s.bin", kSourceS); }},
      {"copy made.zip source.zip s.bin", [](const Model& m) { return m; }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args);
    const ts::CommandResult r = ts::Run(tool + s.args);
    ASSERT_EQ(0, r.exitCode) << r.out;
    model = s.expected(model);
    ExpectReadersAgree(zip, model);
  }
  // A missing target is made, holding the copied entry alone.
  ExpectReadersAgree(dir.Posix("made.zip"), {{"s.bin", kSourceS}});
  EXPECT_TRUE(temp.Files().empty());
}

}  // namespace
