// The tree walk's opens: names taken from a folder handle held, links
// followed or opened as themselves, nothing that blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/tree.h"
#include "support/test_support.h"

namespace {

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(dir_.Posix("top").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.Posix("top/sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.Posix("elsewhere").c_str(), 0755));
    ts::WriteFile(dir_.Posix("top/sub/x.txt"), "inside");
    ts::WriteFile(dir_.Posix("elsewhere/x.txt"), "outside");
    ts::WriteFile(dir_.Posix("top/b.txt"), "bb");
    ASSERT_EQ(0, symlink("b.txt", dir_.Posix("top/a-link").c_str()));
    ASSERT_EQ(0, mkfifo(dir_.Posix("top/c-pipe").c_str(), 0600));
  }
  std::string ReadAll(FileHandle file) {
    std::string text(64, '\0');
    const int64_t got = FileRead(file, text.data(), static_cast<int64_t>(text.size()));
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
  }
  ts::TempDir dir_;
};

TEST_F(TreeTest, ChildrenAreSortedByBytesAndSayWhatTheNameItselfIs) {
  FileInfo info;
  ScopedFile top(FileOpenBelow(kNoFile, dir_.Win("top"), true, &info));
  ASSERT_TRUE(FileIsOpen(top.get()));
  EXPECT_EQ(kKindDirectory, info.kind);
  std::vector<TreeChild> children;
  ASSERT_EQ(1, FolderReadChildren(top.get(), &children));
  struct Row {
    std::u16string name;
    FileKind kind;
  };
  const std::vector<Row> want = {
      {u"a-link", kKindLink}, {u"b.txt", kKindRegular}, {u"c-pipe", kKindFifo}, {u"sub", kKindDirectory}};
  ASSERT_EQ(want.size(), children.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].name, children[i].name) << i;
    EXPECT_EQ(want[i].kind, children[i].info.kind) << TextToUtf8(want[i].name);
  }
}

TEST_F(TreeTest, LinksAreFollowedOrOpenedAsThemselvesAndFifosNeverWaitedFor) {
  FileInfo info;
  ScopedFile top(FileOpenBelow(kNoFile, dir_.Win("top"), true, &info));
  ASSERT_TRUE(FileIsOpen(top.get()));
  {
    ScopedFile followed(FileOpenBelow(top.get(), u"a-link", true, &info));
    ASSERT_TRUE(FileIsOpen(followed.get()));
    EXPECT_EQ(kKindRegular, info.kind);
    EXPECT_EQ("bb", ReadAll(followed.get()));
  }
  {
    ScopedFile itself(FileOpenBelow(top.get(), u"a-link", false, &info));
    ASSERT_TRUE(FileIsOpen(itself.get()));
    EXPECT_EQ(kKindLink, info.kind);
    std::string target;
    ASSERT_EQ(1, FileReadLink(itself.get(), &target));
    EXPECT_EQ("b.txt", target);
  }
  // A FIFO without a writer: an open that waited would never return.
  for (bool follow : {true, false}) {
    EXPECT_EQ(kNoFile, FileOpenBelow(top.get(), u"c-pipe", follow, &info));
    EXPECT_EQ(kKindFifo, info.kind);
    EXPECT_EQ(kErrorAccessDenied, FileLastError());
  }
  EXPECT_EQ(kNoFile, FileOpenBelow(top.get(), u"missing", true, &info));
  EXPECT_EQ(kErrorFileNotFound, FileLastError());
}

TEST_F(TreeTest, NamesThatWouldLeaveTheFolderAreRefused) {
  FileInfo info;
  ScopedFile top(FileOpenBelow(kNoFile, dir_.Win("top"), true, &info));
  ASSERT_TRUE(FileIsOpen(top.get()));
  for (const std::u16string name : {u"", u".", u"..", u"sub/x.txt"}) {
    EXPECT_EQ(kNoFile, FileOpenBelow(top.get(), name, true, &info)) << TextToUtf8(name);
    EXPECT_EQ(kErrorInvalidParameter, FileLastError()) << TextToUtf8(name);
  }
}

// The walk's point: a folder renamed away and replaced by a link to another
// place while it is held still gives its own files.
TEST_F(TreeTest, AHeldFolderSwappedForALinkStillGivesItsOwnFiles) {
  FileInfo info;
  ScopedFile top(FileOpenBelow(kNoFile, dir_.Win("top"), true, &info));
  ASSERT_TRUE(FileIsOpen(top.get()));
  ScopedFile sub(FileOpenBelow(top.get(), u"sub", true, &info));
  ASSERT_TRUE(FileIsOpen(sub.get()));
  ASSERT_EQ(0, std::rename(dir_.Posix("top/sub").c_str(), dir_.Posix("moved").c_str()));
  ASSERT_EQ(0, symlink(dir_.Posix("elsewhere").c_str(), dir_.Posix("top/sub").c_str()));
  ScopedFile x(FileOpenBelow(sub.get(), u"x.txt", true, &info));
  ASSERT_TRUE(FileIsOpen(x.get()));
  EXPECT_EQ("inside", ReadAll(x.get()));
  // Not followed, the swapped name is the link itself, never the folder it leads to.
  ScopedFile swapped(FileOpenBelow(top.get(), u"sub", false, &info));
  ASSERT_TRUE(FileIsOpen(swapped.get()));
  EXPECT_EQ(kKindLink, info.kind);
}

}  // namespace
