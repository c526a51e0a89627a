// Adding to a missing target: the one-entry archive is made beside it and
// then given its name in one step, so that the target's path shows nothing
// or the whole archive; a folder in its place is a write failure; and an
// addition stopped at any write of the file layer (as a process that died
// there) leaves no target behind. The target appearing just before the
// rename, a file system without RENAME_NOREPLACE and real deaths:
// zip_add_create_posix_test.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "modules/packer_zip/packer_zip.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

using zt::AddMemory;
using zt::Leftovers;
constexpr int32_t kDate = zt::kAddDate;

class ZipAddCreate : public ::testing::Test {
 protected:
  ts::TempDir dir_;
  ts::ScopedTempFolder temp_{dir_};
};

// A folder at the target's path can neither become the archive nor be added to.
TEST_F(ZipAddCreate, AFolderAtTheTargetIsAWriteFailure) {
  const std::string target = dir_.Posix("folder.zip");
  std::filesystem::create_directory(ts::FsPath(target));
  zt::ExpectFolderRefusesTheAddition(target, dir_.path());
}

// While a large entry is written, the target's path shows nothing, and
// then the whole archive: never a file without its end record.
TEST_F(ZipAddCreate, NobodySeesAHalfWrittenArchiveAtTheTarget) {
  std::string data(24 << 20, '\0');
  uint32_t x = 7;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  ts::WriteFile(dir_.Posix("large.bin"), data);
  const std::string target = dir_.Posix("watched.zip");
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, partial{0};
  std::thread watcher([&] {
    while (!done.load()) {
      if (ts::Exists(target)) {
        // On Windows the rename's own handle (opened for deletion) is open
        // for a moment after the name has moved, and a reader that does not
        // share deletion is refused then: that reader sees nothing at all.
        std::ifstream in(ts::FsPath(target), std::ios::binary);
        if (in.is_open()) {
          ++seen;
          std::ostringstream out;
          out << in.rdbuf();
          const std::string bytes = out.str();
          if (bytes.size() < 22 || bytes.compare(bytes.size() - 22, 4, "PK\x05\x06", 4) != 0) ++partial;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const int32_t result = _ZIP_AddFileFromX(PathFromPosix(target), nullptr, 0, dir_.Win("large.bin"),
                                           u"large.bin", kNoFile, kDate);
  done = true;
  watcher.join();
  ASSERT_EQ(ZIP_OK, result);
  EXPECT_EQ(0, partial.load()) << "of " << seen.load() << " looks at the target";
  EXPECT_TRUE(data == zt::PythonRead(target, "large.bin"));
}

// An addition stopped right after any write of the file layer but its last
// (every later one fails and changes nothing, as if the process had died
// there) fails and leaves no target behind: the archive gets its name only
// when it is whole. (Stopped after its last write, nothing later fails and
// the whole archive takes its name; a death right there:
// zip_add_create_posix_test.cc.)
TEST_F(ZipAddCreate, AnAdditionStoppedAtAnyWriteLeavesNoTarget) {
  const std::string target = dir_.Posix("stops.zip");
  const int64_t before = FileMutationsForTest();
  ASSERT_EQ(ZIP_OK, AddMemory(target, "complete", u"entry.txt"));
  const int64_t writes = FileMutationsForTest() - before;
  ASSERT_GT(writes, 0);
  FileDelete(PathFromPosix(target));
  for (int64_t k = 1; k < writes; ++k) {
    SCOPED_TRACE("stopped after write " + std::to_string(k));
    FileSetStopForTest(k, false);
    const int32_t status = AddMemory(target, "complete", u"entry.txt");
    FileSetStopForTest(0, false);
    EXPECT_NE(ZIP_OK, status);
    EXPECT_FALSE(ts::Exists(target));
    // What the stopped addition left is its own temporary archive beside the target.
    for (const auto& entry : std::filesystem::directory_iterator(ts::FsPath(dir_.path())))
      if (entry.path().filename().string().find("_AddFileTemp-") != std::string::npos)
        std::filesystem::remove(entry.path());
  }
}

}  // namespace
