// Path pieces, the same on every platform (the mapping over the drive table
// and the temporary folder of POSIX: platform_paths_posix_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"

namespace {

TEST(PathPieces, FolderFileAndFileWithoutExtension) {
  struct Case {
    std::u16string path, folder, file, noExt;
  };
  const std::vector<Case> cases = {
      {u"C:\\tools\\dump.exe", u"C:\\tools\\", u"dump.exe", u"dump"},
      {u"C:\\tools\\my tool.exe", u"C:\\tools\\", u"my tool.exe", u"my tool"},
      {u"C:\\notes.old copy", u"C:\\", u"notes.old copy", u"notes.old copy"},
      {u"C:\\name.", u"C:\\", u"name.", u"name."},
      {u"C:\\home\\ana\\.bashrc", u"C:\\home\\ana\\", u".bashrc", u".bashrc"},
      {u"archive.tar.gz", u"", u"archive.tar.gz", u"archive.tar"},
      {u"C:/x\\y/z.txt", u"C:/x\\y/", u"z.txt", u"z"},
      {u"C:\\dir.d\\file", u"C:\\dir.d\\", u"file", u"file"},
      {u"a .txt", u"", u"a .txt", u"a "},
      {u"x. y", u"", u"x. y", u"x. y"},
      {u"C:\\tools\\", u"C:\\tools\\", u"", u""},
      {u"", u"", u"", u""},
      {u"..", u"", u"..", u".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TextToUtf8(c.path));
    EXPECT_EQ(c.folder, PathFolderPart(c.path));
    EXPECT_EQ(c.file, PathFilePart(c.path));
    EXPECT_EQ(c.noExt, PathFilePartNoExt(c.path));
  }
}

}  // namespace
