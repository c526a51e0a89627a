// Entry name patterns as unzip and zip -d read them. The expectations of the
// table are what unzip 6.00 -l selects from an archive of those names
// (checked by hand against it): '*' crosses '/', '\' quotes, '[!..]' and
// '[^..]' negate, an unclosed '[' or a trailing '\' matches nothing.
#include <gtest/gtest.h>

#include <string>

#include "modules/packer_zip/packer_zip.h"

namespace {

struct PatternCase {
  const char* pattern;
  std::string name;
  bool exact;        // byte for byte
  bool ignoreCase;   // without regard to case
};

TEST(ZipNamePattern, MatchesAsUnzipDoes) {
  const PatternCase cases[] = {
      {"a[1].txt", "a1.txt", true, true},
      {"a[1].txt", "a[1].txt", false, false},  // a set, not the characters
      {"*.log", "d/e/y.log", true, true},      // '*' crosses '/'
      {"d/*", "d/x.log", true, true},
      {"d/*", "dx", false, false},
      {"a[!1].txt", "a2.txt", true, true},
      {"a[!1].txt", "a1.txt", false, false},
      {"a[^1].txt", "a2.txt", true, true},
      {"a[^1].txt", "a1.txt", false, false},
      {"[a-b]1.txt", "a1.txt", true, true},
      {"[a-b]1.txt", "c1.txt", false, false},
      {"q\\?.txt", "q?.txt", true, true},
      {"q\\?.txt", "qa.txt", false, false},
      {"q?.txt", "qa.txt", true, true},
      {"b\\c", "bc", true, true},
      {"b\\c", "b\\c", false, false},
      {"b\\\\c", "b\\c", true, true},
      {"star\\*", "star*", true, true},
      {"star\\*", "starx", false, false},
      {"a[\\]].txt", "a].txt", true, true},
      {"x[-]y", "x-y", true, true},
      {"a[b-]", "a-", true, true},  // a '-' before the ']' is itself (unzip: nothing)
      {"a[", "a[", false, false},    // unclosed: nothing
      {"a[2", "a2", false, false},
      {"a\\", "a\\", false, false},  // a quote of nothing: nothing
      {"*", "", true, true},
      {"", "", true, true},
      {"", "a", false, false},
      {"a*b*c", "aXbYbZc", true, true},
      {"a*b*c", "aXbYbZ", false, false},
      {"*.LOG", "top.log", false, true},
      {"[A-Z]1", "a1", false, true},
      {"[Y-~]1", "b1", true, true},  // without regard to case the range is not lowered to [y-~]
      {"[!a-z]", "Q", true, false},
      {"[a-c]X", "Bx", false, true},
      // A character is a UTF-8 sequence, or one byte that begins none.
      {"caf?.txt", "caf\xC3\xA9.txt", true, true},
      {"caf??.txt", "caf\xC3\xA9.txt", false, false},
      {"caf?.txt", "caf\xE9.txt", true, true},
      {"caf[\xC3\xA9].txt", "caf\xC3\xA9.txt", true, true},
      {"caf\xE9*", "caf\xE9.txt", true, true},
      {"caf\xE9*", "caf\xC3\xA9.txt", false, false},  // bytes, not the text they may stand for
      {"*a*a*a*a*a*a*a*a*b", std::string(64, 'a'), false, false},
  };
  for (const PatternCase& t : cases) {
    EXPECT_EQ(ZIP_NamePatternMatches(t.name, t.pattern, 1), t.exact) << t.pattern << " on " << t.name;
    EXPECT_EQ(ZIP_NamePatternMatches(t.name, t.pattern, 0), t.ignoreCase) << t.pattern << " on " << t.name;
  }
}

TEST(ZipNamePattern, TellsPatternsFromNames) {
  for (const char* name : {"plain.txt", "d/e/f", "caf\xC3\xA9", "-", "a]b", "a!b"})
    EXPECT_FALSE(ZIP_NameIsPattern(name)) << name;
  for (const char* pattern : {"*", "a?", "a[1]", "a\\b"}) EXPECT_TRUE(ZIP_NameIsPattern(pattern)) << pattern;
}

// An 8-bit name matches by its bytes and by the UTF-8 of its decoded text.
TEST(ZipNamePattern, EntryOfAnEightBitName) {
  ZipEntry e;
  e.NameBytes = "caf\x82.txt";  // CP437 0x82 is "é"
  e.Filename = u"caf\u00E9.txt";
  EXPECT_TRUE(ZIP_EntryNamePatternMatches(e, "caf\x82*", 1));
  EXPECT_TRUE(ZIP_EntryNamePatternMatches(e, "caf\xC3\xA9*", 1));
  EXPECT_FALSE(ZIP_EntryNamePatternMatches(e, "cafe*", 1));
}

}  // namespace
