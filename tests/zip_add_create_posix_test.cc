// Adding to a missing target where POSIX alone can show it: when the target
// appears just before the rename (a file, an archive or a folder), or the
// file system lacks RENAME_NOREPLACE, the addition goes on as one to what is
// there or fails; and a process that really dies at any write leaves no
// target. Both systems' cases: zip_add_create_test.cc.
//
// The test program stands in for the C library's renameat2 (the program's
// own definition is the one the file layer's call binds to): armed, it makes
// the target appear just before the rename, or answers as a file system
// without RENAME_NOREPLACE does.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "modules/packer_zip/packer_zip.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

struct RenameHook {
  bool unsupported = false;   // answer EINVAL, as without RENAME_NOREPLACE
  std::string appear;         // bytes written to the target just before the rename
  bool appearFolder = false;  // a folder made there instead
  bool appearArmed = false;
  int calls = 0;
};
RenameHook g_hook;

}  // namespace

extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath,
                         unsigned int flags) noexcept {
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
  ++g_hook.calls;
  if (g_hook.appearArmed) {
    g_hook.appearArmed = false;
    if (g_hook.appearFolder) {
      std::filesystem::create_directory(newPath);
    } else {
      ts::WriteFile(newPath, g_hook.appear);
    }
  }
  if (g_hook.unsupported) {
    errno = EINVAL;
    return -1;
  }
  return real(oldDir, oldPath, newDir, newPath, flags);
}

namespace {

using zt::AddMemory;
using zt::Leftovers;
constexpr int32_t kDate = zt::kAddDate;

class ZipAddCreate : public ::testing::Test {
 protected:
  void TearDown() override { g_hook = RenameHook{}; }
  ts::TempDir dir_;
  ts::ScopedTempFolder temp_{dir_};
};

TEST_F(ZipAddCreate, MissingTargetIsRenamedIntoPlaceOrJoinsTheArchiveThatAppeared) {
  ts::FixtureArchive theirs;
  theirs.entries = {ts::Stored("theirs.txt", "made by someone else")};
  const std::string theirBytes = ts::BuildZip(theirs);
  const struct {
    const char* label;
    bool unsupported;
    bool appears;
    std::string appearing;
    std::vector<std::string> names;  // of the target afterwards
  } rows[] = {
      {"the target stays missing", false, false, "", {"mine.txt"}},
      {"the target stays missing, no RENAME_NOREPLACE", true, false, "", {"mine.txt"}},
      {"an archive appears", false, true, theirBytes, {"theirs.txt", "mine.txt"}},
      {"an archive appears, no RENAME_NOREPLACE", true, true, theirBytes, {"theirs.txt", "mine.txt"}},
      {"an empty file appears", false, true, "", {"mine.txt"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string target = dir_.Posix("created.zip");
    std::remove(target.c_str());
    g_hook = RenameHook{};
    g_hook.unsupported = row.unsupported;
    g_hook.appearArmed = row.appears;
    g_hook.appear = row.appearing;

    ASSERT_EQ(ZIP_OK, AddMemory(target, "my data", u"mine.txt"));

    EXPECT_EQ(1, g_hook.calls);
    std::vector<ts::PyZipEntry> listed;
    std::string error;
    ASSERT_TRUE(ts::PythonZipList(target, &listed, &error)) << error;
    std::vector<std::string> names;
    for (const auto& e : listed) names.push_back(e.name);
    EXPECT_EQ(row.names, names);
    EXPECT_EQ("my data", zt::PythonRead(target, "mine.txt"));
    if (row.appears && !row.appearing.empty()) {
      EXPECT_EQ("made by someone else", zt::PythonRead(target, "theirs.txt"));
    }
    const zt::ReaderVerdicts v = zt::OutsideReaders(target);
    EXPECT_TRUE(v.unzip && v.python && v.sevenZip) << v.details;
    EXPECT_EQ("", Leftovers(dir_.path()));
    EXPECT_EQ("", Leftovers(temp_.path()));
  }
}

// A folder that appears at the target's path while the archive is made can
// neither become the archive nor be added to (one there from the start:
// zip_add_create_test.cc).
TEST_F(ZipAddCreate, AFolderAppearingAtTheTargetIsAWriteFailure) {
  const std::string target = dir_.Posix("folder.zip");
  g_hook = RenameHook{};
  g_hook.appearArmed = true;
  g_hook.appearFolder = true;
  zt::ExpectFolderRefusesTheAddition(target, dir_.path());
}

// A process that dies at any write of the file layer during the addition
// leaves no target behind: the archive gets its name only when it is whole.
TEST_F(ZipAddCreate, DeathDuringTheAdditionLeavesNoTarget) {
  const std::string target = dir_.Posix("dies.zip");
  const int64_t before = FileMutationsForTest();
  ASSERT_EQ(ZIP_OK, AddMemory(target, "complete", u"entry.txt"));
  const int64_t writes = FileMutationsForTest() - before;
  ASSERT_GT(writes, 0);
  std::remove(target.c_str());
  for (int64_t k = 1; k <= writes; ++k) {
    SCOPED_TRACE("death after write " + std::to_string(k));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileSetCrashForTest(k, false, 77);
      AddMemory(target, "complete", u"entry.txt");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(77, WEXITSTATUS(status));
    EXPECT_FALSE(ts::Exists(target));
    // What the dead process left is its own temporary archive beside the target.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path().filename().string().find("_AddFileTemp-") != std::string::npos)
        std::filesystem::remove(entry.path());
  }
}

}  // namespace
