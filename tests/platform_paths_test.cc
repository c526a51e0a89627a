// Path pieces and the command line's words, the same on every platform (the
// mapping over the drive table, the temporary, state and current folders of
// POSIX: platform_paths_posix_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"

namespace {

// The command line's words as the program splits it (Windows gives it the
// line whole); each case: the line, then its words.
TEST(PathCommandLine, WordsByBlanksAndQuotes) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> words;
  };
  const std::vector<Case> cases = {
      {u"tool.exe d:", {u"tool.exe", u"d:"}},
      {u"  tool.exe   d:   ", {u"tool.exe", u"d:"}},
      {u"\"C:\\my tools\\tool.exe\" d:", {u"C:\\my tools\\tool.exe", u"d:"}},
      {u"tool.exe \"d:\"", {u"tool.exe", u"d:"}},
      {u"tool.exe \"d\" x", {u"tool.exe", u"d", u"x"}},
      {u"tool.exe \"d:\"x", {u"tool.exe", u"d:", u"x"}},  // the closing quote ends the word
      {u"tool.exe \"\"", {u"tool.exe", u""}},
      {u"tool.exe \"d: x", {u"tool.exe", u"d: x"}},  // no closing quote: to the end
      {u"tool.exe d\"  \"x y", {u"tool.exe", u"d  x", u"y"}},
      {u"tool.exe a\"b", {u"tool.exe", u"ab"}},
      {u"tool.exe d:\tx", {u"tool.exe", u"d:\tx"}},  // a tab separates nothing
      {u"tool.exe a\\\"b c\"", {u"tool.exe", u"a\\b c"}},  // a backslash escapes nothing
      {u"", {}},
      {u"   ", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.words, PathSplitCommandLine(c.line)) << TextToUtf8(c.line);
  }
}

// The folder part runs through the last separator, of either kind, and the file part is what
// follows, so the two joined give the path back.
TEST(PathPieces, FolderFileAndFileWithoutExtension) {
  struct Case {
    std::u16string path, folder, file, noExt;
  };
  // The last dot starts an extension only when a name stands before it and at least one character
  // but no space after it: "archive.tar.gz" loses just ".gz", while ".bashrc", "name." and "x. y"
  // stay whole.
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
