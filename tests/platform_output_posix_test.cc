// Output files of an extraction: given their name only when whole (linked
// in, or written beside it and renamed), kept unless replacing is asked for, never the input, devices written
// in place, and below a folder without following a link out of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/output.h"
#include "support/test_support.h"

namespace {

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  ::lstat(path.c_str(), &st);
  return st;
}

FileIdentity IdentityOf(const std::string& path) {
  const struct stat st = StatOf(path);
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  return id;
}

std::vector<std::string> Names(const std::string& folder) {
  const ts::CommandResult r = ts::Run("cd " + ts::Quote(folder) + " && find . -mindepth 1 | sort");
  std::vector<std::string> names;
  size_t start = 0;
  while (start < r.out.size()) {
    const size_t end = r.out.find('\n', start);
    names.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

const FileIdentity kNone;

TEST(PlatformOutput, ANewFileTakesItsNameWhenWhole) {
  ts::TempDir dir;
  {
    FileOutput out;
    ASSERT_EQ(FileOutput::kOk, out.Open(dir.Win("new.txt"), false, kNone));
    ASSERT_EQ(1, out.Write("hello", 5));
    EXPECT_FALSE(ts::Exists(dir.Posix("new.txt")));  // not under its name before it is whole
    ASSERT_EQ(FileOutput::kOk, out.Commit(1000000000));
  }
  EXPECT_EQ("hello", ts::ReadFile(dir.Posix("new.txt")));
  EXPECT_EQ(1000000000, StatOf(dir.Posix("new.txt")).st_mtime);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(0666u & ~mask, StatOf(dir.Posix("new.txt")).st_mode & 07777u);
  EXPECT_EQ(1u, StatOf(dir.Posix("new.txt")).st_nlink);
  EXPECT_EQ((std::vector<std::string>{"./new.txt"}), Names(dir.path()));
}

TEST(PlatformOutput, AnOutputNotCommittedLeavesNothing) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("old.txt"), "old");
  {
    FileOutput out;
    ASSERT_EQ(FileOutput::kOk, out.Open(dir.Win("old.txt"), true, kNone));
    ASSERT_EQ(1, out.Write("half", 4));
  }
  EXPECT_EQ("old", ts::ReadFile(dir.Posix("old.txt")));
  EXPECT_EQ((std::vector<std::string>{"./old.txt"}), Names(dir.path()));
}

TEST(PlatformOutput, ExistingFilesAndTheInput) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("old.txt"), "old");
  ts::WriteFile(dir.Posix("input.zip"), "input");
  const struct {
    const char* label;
    const char* name;
    bool replace;
    bool avoidInput;
    int opened;
    const char* after;
  } cases[] = {
      {"kept", "old.txt", false, false, FileOutput::kExists, "old"},
      {"replaced", "old.txt", true, false, FileOutput::kOk, "new"},
      {"the input, even with replacing", "input.zip", true, true, FileOutput::kSameFile, "input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileOutput out;
    const FileIdentity avoid = c.avoidInput ? IdentityOf(dir.Posix("input.zip")) : kNone;
    ASSERT_EQ(c.opened, out.Open(dir.Win(c.name), c.replace, avoid));
    if (c.opened == FileOutput::kOk) {
      ASSERT_EQ(1, out.Write("new", 3));
      ASSERT_EQ(FileOutput::kOk, out.Commit(-1));
    }
    EXPECT_EQ(c.after, ts::ReadFile(dir.Posix(c.name)));
  }
}

TEST(PlatformOutput, ANameTakenMeanwhileIsNotReplaced) {
  ts::TempDir dir;
  FileOutput out;
  ASSERT_EQ(FileOutput::kOk, out.Open(dir.Win("race.txt"), false, kNone));
  ASSERT_EQ(1, out.Write("mine", 4));
  ts::WriteFile(dir.Posix("race.txt"), "theirs");
  EXPECT_EQ(FileOutput::kExists, out.Commit(-1));
  EXPECT_EQ("theirs", ts::ReadFile(dir.Posix("race.txt")));
  EXPECT_EQ((std::vector<std::string>{"./race.txt"}), Names(dir.path()));
}

TEST(PlatformOutput, ANameTakenMeanwhileIsReplacedWhenAsked) {
  ts::TempDir dir;
  {
    FileOutput out;
    ASSERT_EQ(FileOutput::kOk, out.Open(dir.Win("race.txt"), true, kNone));
    ASSERT_EQ(1, out.Write("mine", 4));
    ts::WriteFile(dir.Posix("race.txt"), "theirs");
    EXPECT_EQ(FileOutput::kOk, out.Commit(-1));
  }
  EXPECT_EQ("mine", ts::ReadFile(dir.Posix("race.txt")));
  EXPECT_EQ(1u, StatOf(dir.Posix("race.txt")).st_nlink);
  EXPECT_EQ((std::vector<std::string>{"./race.txt"}), Names(dir.path()));
}

// With the folder kept open, outputs below it land where they would without,
// a link below it is still not followed, and once the scope ends the folder
// is looked up by its path again (a new folder of that name gets the files).
TEST(PlatformOutput, AFolderKeptOpenTakesTheOutputsBelowIt) {
  ts::TempDir dir;
  const auto put = [&](const char16_t* relative, const char* text) {
    FileOutput out;
    const int opened = out.OpenBelow(dir.Win("out"), relative, false, kNone);
    if (opened != FileOutput::kOk) return opened;
    EXPECT_EQ(1, out.Write(text, std::strlen(text)));
    return out.Commit(-1);
  };
  {
    FileOutputRoots kept;
    EXPECT_EQ(FileOutput::kOk, put(u"top.txt", "top"));
    EXPECT_EQ(FileOutput::kOk, put(u"a/b/deep.txt", "deep"));
    std::string why;
    EXPECT_EQ(1, FileMakeFolderBelow(dir.Win("out"), u"a/c", &why)) << why;
    ASSERT_EQ(0, ::symlink(dir.path().c_str(), dir.Posix("out/link").c_str()));
    EXPECT_EQ(FileOutput::kFailed, put(u"link/escaped.txt", "no"));
    EXPECT_EQ(FileOutput::kExists, put(u"top.txt", "again"));
  }
  EXPECT_EQ("top", ts::ReadFile(dir.Posix("out/top.txt")));
  EXPECT_EQ("deep", ts::ReadFile(dir.Posix("out/a/b/deep.txt")));
  EXPECT_TRUE(ts::Exists(dir.Posix("out/a/c")));
  EXPECT_FALSE(ts::Exists(dir.Posix("escaped.txt")));

  ASSERT_EQ(0, ::rename(dir.Posix("out").c_str(), dir.Posix("old").c_str()));
  {
    FileOutputRoots kept;
    EXPECT_EQ(FileOutput::kOk, put(u"second.txt", "second"));
  }
  EXPECT_EQ("second", ts::ReadFile(dir.Posix("out/second.txt")));
  EXPECT_FALSE(ts::Exists(dir.Posix("old/second.txt")));
}

TEST(PlatformOutput, ADeviceIsWrittenInPlace) {
  FileOutput out;
  ASSERT_EQ(FileOutput::kOk, out.Open(u"C:\\dev\\null", false, kNone));
  ASSERT_EQ(1, out.Write("x", 1));
  EXPECT_EQ(FileOutput::kOk, out.Commit(1000000000));
  EXPECT_TRUE(S_ISCHR(StatOf("/dev/null").st_mode));
}

TEST(PlatformOutput, BelowAFolderNoLinkIsFollowed) {
  ts::TempDir dir;
  ::mkdir(dir.Posix("elsewhere").c_str(), 0700);
  ts::WriteFile(dir.Posix("target.txt"), "target");
  {
    FileOutput out;
    ASSERT_EQ(FileOutput::kOk, out.OpenBelow(dir.Win("out"), u"a/b/c.txt", false, kNone));
    ASSERT_EQ(1, out.Write("deep", 4));
    ASSERT_EQ(FileOutput::kOk, out.Commit(-1));
  }
  EXPECT_EQ("deep", ts::ReadFile(dir.Posix("out/a/b/c.txt")));
  ASSERT_EQ(0, ::symlink("../elsewhere", dir.Posix("out/link").c_str()));
  ASSERT_EQ(0, ::symlink("../target.txt", dir.Posix("out/file.txt").c_str()));
  {
    FileOutput out;
    EXPECT_EQ(FileOutput::kFailed, out.OpenBelow(dir.Win("out"), u"link/x.txt", true, kNone));
    EXPECT_NE(std::string::npos, out.ErrorText().find("Not a directory")) << out.ErrorText();
  }
  {
    FileOutput out;
    EXPECT_EQ(FileOutput::kExists, out.OpenBelow(dir.Win("out"), u"file.txt", false, kNone));
  }
  {
    FileOutput out;
    ASSERT_EQ(FileOutput::kOk, out.OpenBelow(dir.Win("out"), u"file.txt", true, kNone));
    ASSERT_EQ(1, out.Write("new", 3));
    ASSERT_EQ(FileOutput::kOk, out.Commit(-1));
  }
  EXPECT_EQ("target", ts::ReadFile(dir.Posix("target.txt")));
  EXPECT_FALSE(S_ISLNK(StatOf(dir.Posix("out/file.txt")).st_mode));
  EXPECT_EQ("new", ts::ReadFile(dir.Posix("out/file.txt")));
  EXPECT_EQ(std::vector<std::string>{}, Names(dir.Posix("elsewhere")));

  std::string why;
  EXPECT_EQ(1, FileMakeFolderBelow(dir.Win("out"), u"empty/folder", &why)) << why;
  EXPECT_EQ(0, FileMakeFolderBelow(dir.Win("out"), u"link/inside", &why));
  EXPECT_NE(std::string::npos, why.find("Not a directory")) << why;
  EXPECT_TRUE(S_ISDIR(StatOf(dir.Posix("out/empty/folder")).st_mode));
  EXPECT_EQ(std::vector<std::string>{}, Names(dir.Posix("elsewhere")));
}

TEST(PlatformFilesKinds, PathKindsAndTheNonBlockingOpen) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("file"), "f");
  ::mkdir(dir.Posix("folder").c_str(), 0700);
  ::mkfifo(dir.Posix("fifo").c_str(), 0600);
  ::symlink("file", dir.Posix("link").c_str());
  const struct {
    const char* name;
    int kind;
    bool opens;
  } rows[] = {{"file", kKindRegular, true},
              {"folder", kKindDirectory, false},
              {"fifo", kKindFifo, false},
              {"link", kKindLink, false},
              {"missing", kKindMissing, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.kind, FilePathKind(dir.Win(r.name)));
    // A FIFO without a writer would block an ordinary open: this one returns at once.
    ScopedFile h(FileOpenRegularRead(dir.Win(r.name)));
    EXPECT_EQ(r.opens, FileIsOpen(h.get()) == 1);
    if (!r.opens) {
      EXPECT_FALSE(FileLastErrorText().empty());
    }
  }
  ScopedFile h(FileOpenRegularRead(dir.Win("file")));
  const std::u16string same = FilePathOfHandle(h.get());
  ::unlink(dir.Posix("file").c_str());
  ScopedFile again(FileOpenRead(same, kShareRead));
  char c = 0;
  ASSERT_TRUE(FileIsOpen(again.get()));
  EXPECT_EQ(1, FileRead(again.get(), &c, 1));
  EXPECT_EQ('f', c);
}

}  // namespace
