// Drives on Windows: the system's own, with the system's drive types
// (GetDriveTypeW on "X:\"). The [Drives] group of the INI file and the mount
// table are the Linux build's emulation of drives and are not read here, so
// DriveReadTable gives an empty table; DriveCurrentTable lists the letters
// the system has (GetLogicalDrives), C: aside, each with its root "X:".
//
// A drive without its medium (an empty optical drive) keeps its type: the
// system answers 5 for it, and the open of a file on it fails with 21 (not
// ready), which the callers report as a failed open.
#include "platform/drives.h"

#include "platform/windows/files_windows.h"

#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr int64_t kIniLimit = 1 << 20;

char16_t UpperLetter(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

int TypeOfLetter(char16_t letter) {
  const wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', L'\0'};
  const UINT type = ::GetDriveTypeW(root);
  return type <= DRIVE_RAMDISK ? static_cast<int>(type) : kDriveUnknown;
}

}  // namespace

DriveTable DriveReadTable(std::string_view, std::string_view) { return DriveTable{}; }

DriveTable DriveCurrentTable() {
  DriveTable table;
  const DWORD letters = ::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    const char16_t letter = static_cast<char16_t>(u'A' + i);
    if (letter == u'C' || (letters & (DWORD{1} << i)) == 0) continue;
    const int type = TypeOfLetter(letter);
    if (type <= kDriveNoRootDir) continue;
    table.entries.push_back(DriveEntry{letter, TextToUtf8(std::u16string(1, letter) + u":"), type});
  }
  // The log-level reader passes an INI file of this size over; so is it said here.
  const std::u16string exe = PathExecutable();
  table.iniFile = PathFolderPart(exe) + PathFilePartNoExt(exe) + u".ini";
  if (FileSizeQuery(table.iniFile) > kIniLimit)
    table.iniPassedOver = u"larger than " + TextFromInt(kIniLimit) + u" bytes, no INI file of ours";
  return table;
}

void DriveSetMountTableForTest(const std::string&) {}

int DriveGetType(std::u16string_view root) {
  if (root.empty()) return kDriveNoRootDir;
  if (root.size() > 3 || (root.size() >= 2 && root[1] != u':') ||
      (root.size() == 3 && root[2] != u'\\' && root[2] != u'/'))
    return kDriveNoRootDir;
  const char16_t letter = UpperLetter(root[0]);
  if (letter < u'A' || letter > u'Z') return kDriveNoRootDir;
  return TypeOfLetter(letter);
}

bool DriveRootOf(char16_t letter, std::string* root) {
  letter = UpperLetter(letter);
  if (letter < u'A' || letter > u'Z' || TypeOfLetter(letter) <= kDriveNoRootDir) return false;
  *root = TextToUtf8(std::u16string(1, letter) + u":");
  return true;
}
