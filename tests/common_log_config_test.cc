// Thresholds from the INI file beside the executable, and the value rule
// (odd folder names and INI files that are no regular file:
// common_log_config_posix_test.cc).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common_log_fixture.h"
#include "modules/common_log/common_log.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

using logtest::LogModuleTest;

// Follows a threshold from the text of an INI file to the answer of _GetLogLevel. The file tests
// name a pretended executable in a temporary folder, put an INI file beside it, reset the log
// module as at start-up and then query modules by name. That order is needed: the name and the
// file must be in place before the reset for the query to show them. A module without an entry of
// its own answers with the start-up Default of 2. The last test skips the file and feeds value
// texts straight to _ParseLogLevelValue.
struct Expect {
  std::u16string module;
  int32_t level;
};

struct IniCase {
  const char* label;
  std::string bytes;  // the INI file; empty means no file at all
  // An expected 2 means that no entry was taken for that exact name and Default answered. No file
  // below sets the value 2, so the two outcomes cannot be confused.
  std::vector<Expect> expect;
};

TEST_F(LogModuleTest, IniFileRules) {
  const std::vector<IniCase> cases = {
      {"no file: built-in table", "", {{u"Default", 2}, {u"packer_zip", 2}}},
      {"group name without regard to case", "[loglevel]\r\npacker_zip=4\r\n", {{u"packer_zip", 4}}},
      {"keys keep their case", "[LogLevel]\r\nPacker_Zip=4\r\n", {{u"Packer_Zip", 4}, {u"packer_zip", 2}}},
      {"blanks and tabs around '='", "[LogLevel]\r\n \t common_hex \t=\t -1 \t\r\n", {{u"common_hex", -1}}},
      {"only the first LogLevel group",
       "[LogLevel]\na=5\n[Other]\nb=6\n[LOGLEVEL]\nc=7\na=8\n",
       {{u"a", 5}, {u"b", 2}, {u"c", 2}}},
      {"keys before any group",
       "packer_zip=4\n[LogLevel]\ncommon_hex=1\n",
       {{u"packer_zip", 2}, {u"common_hex", 1}}},
      {"other groups, [Drives] among them",
       "[Drives]\nD = /media/disc, cdrom\n[LogLevel ]\nx=1\n[LogLevel]\ny=3\n",
       {{u"D", 2}, {u"x", 2}, {u"y", 3}}},
      {"text after ']' ignored, missing ']' allowed", "[LogLevel] ; note\na=4\n", {{u"a", 4}}},
      {"group line without ']'", "[LogLevel\na=4\n", {{u"a", 4}}},
      {"comment lines",
       "[LogLevel]\n;packer_zip=4\n \t; common_hex=4\nv=3;4\n",
       {{u"packer_zip", 2}, {u";packer_zip", 2}, {u"common_hex", 2}, {u"v", 3}}},
      {"'#' starts a key", "[LogLevel]\n#packer_zip=4\n", {{u"#packer_zip", 4}, {u"packer_zip", 2}}},
      {"key without '=' is 0, next line read on its own",
       "[LogLevel]\npacker_zip\rcommon_hex=4\r",
       {{u"packer_zip", 0}, {u"common_hex", 4}}},
      {"line ends CR, LF, CR LF and none at the end",
       "[LogLevel]\ra=1\nb=3\r\n\r\n\n\rc=4",
       {{u"a", 1}, {u"b", 3}, {u"c", 4}}},
      {"UTF-8 with byte-order mark",
       "\xEF\xBB\xBF[LogLevel]\r\npacker_zip=4\r\nmod\xC3\xBCl=3\r\n",
       {{u"packer_zip", 4}, {u"mod\u00FCl", 3}}},
      {"no byte-order mark: Latin-1",
       "[LogLevel]\r\nmod\xFCl=3\r\nmod\xC3\xBCl=1\r\n",
       {{u"mod\u00FCl", 3}, {u"mod\u00C3\u00BCl", 1}}},
      {"value forms",
       "[LogLevel]\nhex=$4\nbin=%100\nplus=+4\nremark=4 remark\nword=debug\nempty=\nminus=-3\n"
       "wide=4294967300\nallones=$FFFFFFFF\neq=1=2\n",
       {{u"hex", 4},
        {u"bin", 4},
        {u"plus", 4},
        {u"remark", 4},
        {u"word", 0},
        {u"empty", 0},
        {u"minus", -3},
        {u"wide", 4},
        {u"allones", -1},
        {u"eq", 1}}},
      {"'= -1' sets the program body's threshold", "[LogLevel]\n= -1\n", {{u"", -1}, {u"other", 2}}},
      {"a key given twice: the last wins", "[LogLevel]\na=1\na=4\n", {{u"a", 4}}},
      {"Default may be set", "[LogLevel]\nDefault=0\n", {{u"Default", 0}, {u"unnamed", 0}}},
  };
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.label);
    ts::TempDir dir;
    PathSetExecutableForTest(dir.Win("tool.exe"));
    if (!c.bytes.empty()) ts::WriteFile(dir.Posix("tool.ini"), c.bytes);
    CMLOG_ResetModuleForTest();
    for (const Expect& e : c.expect)
      EXPECT_EQ(e.level, _GetLogLevel(e.module)) << "module \"" << TextToUtf8(e.module) << "\"";
  }
}

TEST_F(LogModuleTest, IniFileIsNamedAfterTheExecutable) {
  struct Case {
    std::string exe, ini;
  };
  for (const Case& c : std::vector<Case>{{"dump.exe", "dump.ini"},
                                         {"tessaloom", "tessaloom.ini"},
                                         {"my tool.exe", "my tool.ini"},
                                         {"notes.old copy", "notes.old copy.ini"}}) {
    PathSetExecutableForTest(dir_.Win(c.exe));
    EXPECT_EQ(dir_.Win(c.ini), _GetIniFile()) << c.exe;
  }
  // Read at start-up, never written.
  PathSetExecutableForTest(dir_.Win("dump.exe"));
  ts::WriteFile(dir_.Posix("dump.ini"), "[LogLevel]\npacker_zip=4\n");
  CMLOG_ResetModuleForTest();
  EXPECT_EQ(4, _GetLogLevel(u"packer_zip"));
  EXPECT_EQ("[LogLevel]\npacker_zip=4\n", ts::ReadFile(dir_.Posix("dump.ini")));
}

TEST(LogLevelValue, ParsesSignBaseDigitsAndKeepsTheLow32Bits) {
  const std::vector<std::pair<std::u16string, int32_t>> cases = {
      {u"4", 4},
      {u" \t 4", 4},
      {u"-4", -4},
      {u"-$10", -16},
      {u"+%101", 5},
      {u"$7fFfFfFf", 2147483647},
      {u"$80000000", INT32_MIN},
      {u"2147483648", INT32_MIN},
      {u"-2147483649", INT32_MAX},
      {u"$1FFFFFFFF", -1},
      {u"18446744073709551617", 1},  // wraps at 64 bits, low 32 bits remain
      {u"$12g4", 0x12},
      {u"%1021", 2},
      {u"12abc", 12},
      {u"", 0},
      {u"-", 0},
      {u"$", 0},
      {u"%", 0},
      {u"- 4", 0},
      {u"+-4", 0},
      {u"4 5", 4},
      {u"$-4", 0},
      {u"\u0664", 0},  // a digit of another script is no digit
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(expected, CMLOG_ParseLogLevelValue(text)) << "value \"" << TextToUtf8(text) << "\"";
}

}  // namespace
