// The text, path, drive, clock and codeset rooms on Windows: the system's
// case tables and ANSI code page, the executable's and the temporary
// folder's paths in their long forms, the system's drive types, and local
// time that agrees with itself.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <locale.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/codeset.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/listing.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

std::wstring W(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
std::u16string U(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

TEST(WindowsText, CaseMapsUnitByUnitAndLeavesSurrogatesAlone) {
  struct Case {
    std::u16string text, upper, lower;
  };
  const Case cases[] = {
      {u"abc XYZ 123", u"ABC XYZ 123", u"abc xyz 123"},
      {u"\u00e4\u00f6\u00fc\u00e9\u00ff", u"\u00c4\u00d6\u00dc\u00c9\u0178", u"\u00e4\u00f6\u00fc\u00e9\u00ff"},
      {u"\u03c9\u0416\u0436", u"\u03a9\u0416\u0416", u"\u03c9\u0436\u0436"},
      // One unit stays one unit: the sharp s has no upper case of its own length.
      {u"stra\u00dfe", u"STRA\u00dfE", u"stra\u00dfe"},
      // A pair outside the BMP and lone halves come through as they are.
      {std::u16string(u"a\U0001F600b") + char16_t(0xD800) + u"c" + char16_t(0xDC00),
       std::u16string(u"A\U0001F600B") + char16_t(0xD800) + u"C" + char16_t(0xDC00),
       std::u16string(u"a\U0001F600b") + char16_t(0xD800) + u"c" + char16_t(0xDC00)},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.upper, TextToUpper(c.text)) << TextToUtf8(c.text);
    EXPECT_EQ(c.lower, TextToLower(c.text)) << TextToUtf8(c.text);
  }
}

TEST(WindowsText, EightBitNamesUseTheSystemsAnsiCodePage) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::wstring expected(all.size() * 2, L'\0');
  const int n = ::MultiByteToWideChar(CP_ACP, 0, all.data(), static_cast<int>(all.size()), &expected[0],
                                      static_cast<int>(expected.size()));
  expected.resize(static_cast<size_t>(n));
  EXPECT_EQ(U(expected), TextFromAnsi(all));
  if (::GetACP() == 1252) {
    EXPECT_EQ(u"caf\u00e9 \u20ac", TextFromAnsi("caf\xE9 \x80"));
  }
  EXPECT_EQ(u"", TextFromAnsi(""));
}

TEST(WindowsPaths, TheExecutableIsTheModulesOwnFile) {
  // The test main may have set the seam; the module's own path is had without it.
  const std::u16string seam = PathExecutable();
  PathSetExecutableForTest(u"");
  const std::u16string exe = PathExecutable();
  wchar_t module[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, module, 32768);
  PathSetExecutableForTest(u"D:\\elsewhere\\tool.exe");
  const std::u16string overridden = PathExecutable();
  PathSetExecutableForTest(seam == exe ? u"" : seam);
  ASSERT_GT(exe.size(), 4u);
  EXPECT_EQ(U(std::wstring(module, n)), exe);
  EXPECT_EQ(u".exe", TextToLower(exe.substr(exe.size() - 4)));
  EXPECT_EQ(u':', exe[1]);
  EXPECT_GT(FileSizeQuery(exe), 0);
  EXPECT_TRUE(DirectoryExists(PathFolderPart(exe)));
  EXPECT_EQ(u"D:\\elsewhere\\tool.exe", overridden);
  EXPECT_EQ(seam, PathExecutable());
}

std::u16string LongTempOfSystem() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  wchar_t longForm[32768];
  const DWORD m = ::GetLongPathNameW(std::wstring(buffer, n).c_str(), longForm, 32768);
  return m > 0 ? U(std::wstring(longForm, m)) : U(std::wstring(buffer, n));
}

// A short (8.3) form of a folder, as TMP or the test seam may give it: the
// temporary folder is its long form.
TEST(WindowsPaths, TheTemporaryFolderIsInItsLongForm) {
  const std::u16string temp = PathTempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(u'\\', temp.back());
  EXPECT_TRUE(DirectoryExists(temp));
  const bool seamSet = TextToLower(temp) != TextToLower(LongTempOfSystem());
  const std::u16string longFolder =
      temp + u"Tessaloom long folder " + TextFromInt(static_cast<int64_t>(::GetCurrentProcessId()));
  ASSERT_TRUE(DirectoryCreate(longFolder));
  wchar_t shortForm[MAX_PATH];
  const DWORD n = ::GetShortPathNameW(W(longFolder).c_str(), shortForm, MAX_PATH);
  const std::u16string shortText = n > 0 && n < MAX_PATH ? U(std::wstring(shortForm, n)) : u"";
  std::u16string viaTmp, viaSeam;
  if (!shortText.empty() && shortText != longFolder) {
    if (!seamSet) {
      wchar_t saved[32768];
      const DWORD had = ::GetEnvironmentVariableW(L"TMP", saved, 32768);
      ::SetEnvironmentVariableW(L"TMP", shortForm);
      viaTmp = PathTempFolder();
      ::SetEnvironmentVariableW(L"TMP", had > 0 ? saved : nullptr);
    }
    PathSetTempBaseForTest(TextToUtf8(shortText));
    viaSeam = PathTempFolder();
    PathSetTempBaseForTest(seamSet ? TextToUtf8(temp) : "");
  }
  ::RemoveDirectoryW(W(longFolder).c_str());
  if (shortText.empty() || shortText == longFolder) GTEST_SKIP() << "no short names on this volume";
  if (!seamSet) {
    EXPECT_EQ(TextToLower(longFolder + u"\\"), TextToLower(viaTmp));
  }
  EXPECT_EQ(TextToLower(longFolder + u"\\"), TextToLower(viaSeam));
  EXPECT_EQ(temp, PathTempFolder());
}

TEST(WindowsPaths, TheNativeFormIsThePathInUtf8) {
  const std::u16string path = u"D:\\BDMV\\STREAM\\\u00e4 \U0001F600.m2ts";
  EXPECT_EQ(TextToUtf8(path), PathToPosix(path));
  EXPECT_EQ(path, PathFromPosix(PathToPosix(path)));
  EXPECT_EQ(u"C:\\a\\b", PathFromPosix("C:/a/b"));
  EXPECT_EQ("", PathToPosix(u"relative\\name"));
  // A rooted path (a cross build's own folders under Wine) lands on the current drive.
  wchar_t current[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, current), 2u);
  EXPECT_EQ(std::u16string(1, current[0]) + u":\\work\\build", PathFromPosix("/work/build"));
}

char16_t MissingLetter() {
  const DWORD letters = ::GetLogicalDrives();
  for (int i = 25; i >= 3; --i)
    if ((letters & (DWORD{1} << i)) == 0) return static_cast<char16_t>(u'A' + i);
  return 0;
}

TEST(WindowsDrives, TypesAreTheSystemsAndOnlyRootsAreAsked) {
  struct Case {
    std::u16string root;
    int type;
  };
  const std::vector<Case> cases = {
      {u"C:\\", kDriveFixed}, {u"c:", kDriveFixed}, {u"C", kDriveFixed}, {u"C:/", kDriveFixed},
      {u"", kDriveNoRootDir}, {u"C:\\x", kDriveNoRootDir}, {u"CC", kDriveNoRootDir}, {u"1:", kDriveNoRootDir},
  };
  for (const Case& c : cases) EXPECT_EQ(c.type, DriveGetType(c.root)) << TextToUtf8(c.root);
  EXPECT_EQ(-2, FileSizeQuery(u"C:"));
  EXPECT_TRUE(DirectoryExists(u"C:\\"));
  const char16_t missing = MissingLetter();
  ASSERT_NE(0, missing);
  const std::u16string none = std::u16string(1, missing) + u":";
  EXPECT_EQ(kDriveNoRootDir, DriveGetType(none));
  EXPECT_EQ(-1, FileSizeQuery(none));
  EXPECT_EQ(-1, FileSizeQuery(none + u"\\"));
  EXPECT_FALSE(DirectoryExists(none));
  EXPECT_EQ(-1, DirExamine(none + u"\\", u"*"));
  EXPECT_EQ(kErrorNotReady, FileLastError());
  std::string root;
  EXPECT_FALSE(DriveRootOf(missing, &root));
}

TEST(WindowsDrives, TheTableListsTheSystemsDrivesAndNoEmulation) {
  const DriveTable table = DriveCurrentTable();
  for (const DriveEntry& e : table.entries) {
    EXPECT_NE(u'C', e.letter);
    EXPECT_EQ(e.type, DriveGetType(std::u16string(1, e.letter) + u":\\"));
    std::string root;
    EXPECT_TRUE(DriveRootOf(e.letter, &root));
    EXPECT_EQ(e.root, root);
  }
  EXPECT_FALSE(table.iniFile.empty());
  const DriveTable fromIni = DriveReadTable("[Drives]\nD = C:\\disc, cdrom\n", "/dev/sr0 /media/disc udf ro 0 0\n");
  EXPECT_TRUE(fromIni.entries.empty());
  EXPECT_TRUE(fromIni.problems.empty());
}

TEST(WindowsClock, LocalTimeAgreesWithTheCLibrarysAndComesBack) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const time_t before = std::time(nullptr);
    const LocalDateTime now = ClockLocalNow();
    const time_t after = std::time(nullptr);
    if (before != after) continue;  // a second ended in between
    const LocalDateTime viaC = ClockLocalFromTime(before);
    EXPECT_EQ(ClockFormatMask(u"%yyyy-%mm-%dd %hh:%ii:%ss", viaC), ClockFormatMask(u"%yyyy-%mm-%dd %hh:%ii:%ss", now));
    EXPECT_EQ(static_cast<int64_t>(before), ClockTimeFromLocal(now));
    break;
  }
  const int64_t a = ClockMonotonicMs();
  ClockSetTimerResolution(1);
  ClockSleepMs(2);
  EXPECT_LE(a, ClockMonotonicMs());
}

TEST(WindowsCodeset, AScopeGivesTheThreadItsCharacterSetAndPutsTheOldOneBack) {
  const std::string before = setlocale(LC_CTYPE, nullptr);
  {
    CodesetScope plain(false);
    EXPECT_TRUE(plain.ok());
    EXPECT_EQ(std::string("C"), setlocale(LC_CTYPE, nullptr));
    {
      // Where the C library has no UTF-8 locale the scope says so and changes nothing.
      CodesetScope utf8(true);
      const std::string name = setlocale(LC_CTYPE, nullptr);
      const std::string codePage = name.substr(name.rfind('.') == std::string::npos ? name.size() : name.rfind('.') + 1);
      if (utf8.ok()) {
        EXPECT_TRUE(codePage == "65001" || codePage == "UTF-8" || codePage == "utf8") << name;
      } else {
        EXPECT_EQ("C", name);
      }
    }
    EXPECT_EQ(std::string("C"), setlocale(LC_CTYPE, nullptr));
  }
  EXPECT_EQ(before, setlocale(LC_CTYPE, nullptr));
}

}  // namespace
