// The drive table: which letters other than C: exist, their root folders and
// drive types.
//
// Entries, first match for a letter wins:
//   1. the [Drives] group of the INI file beside the executable, one line per
//      letter other than C: "D = /media/ana/MOVIE_DISC, cdrom ; a remark"
//      (type words removable, fixed, remote, cdrom, ramdisk; without one the
//      drive is fixed). The folder may stand in double quotes
//      (D = "/media/ana/Urlaub 2024", cdrom) and must be absolute. A value
//      that is well-formed UTF-8 is read as UTF-8 whether or not the file has
//      a byte-order mark; any other as the INI file's own rule says (Latin-1).
//      A line that cannot be used (not a letter, C:, a letter given before, a
//      relative path, a NUL character in the folder (the kernel would cut the
//      path there), an unknown type word, an unclosed quote) gives no entry
//      and a problem; a line whose folder is missing gives its entry, a drive
//      without a disc, and a problem. The platform does not log: the program
//      body prints and logs the problems when it asks for an optical drive;
//   2. optical media of /proc/self/mounts (udf, iso9660, /dev/sr*, /dev/cdrom*),
//      each taking the next free letter from D: on, with type 5.
// A letter without an entry has type 1 and none of its paths exists. The
// table is read afresh at each drive query, so a disc inserted while the
// prompt waits is seen; path mapping uses the table of the last query and
// reads it again only for a letter that table does not know.
//
// Thread-safe, except the test seam, which must be set before other threads run.
//
// On Windows (windows/drives.cc) the drives and their types are the
// system's (GetDriveTypeW on "X:\\"); the [Drives] group and the mount table
// are this emulation's and are not read there (DriveReadTable gives an empty
// table; DriveCurrentTable lists the system's letters with roots "X:"). A
// drive without its medium keeps its type (5 for an empty optical drive), and
// the open of a file on it fails with 21, not ready. Under Wine a drive is a
// folder linked in the prefix's dosdevices and typed under
// HKLM\Software\Wine\Drives ("d:"="cdrom", read when Wine's mount manager
// starts); a CD-ROM letter whose folder is missing answers 5 all the same and
// the listing of its stream folder fails (path not found), which is the path
// of a drive without its disc: the dump reports it as it reports 21.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Classic drive type numbers.
enum DriveTypeCode : int {
  kDriveUnknown = 0,
  kDriveNoRootDir = 1,
  kDriveRemovable = 2,
  kDriveFixed = 3,
  kDriveRemote = 4,
  kDriveCdrom = 5,
  kDriveRamdisk = 6,
};

struct DriveEntry {
  char16_t letter = u'C';  // upper case
  std::string root;        // POSIX folder, without trailing '/' (C: has "")
  int type = kDriveFixed;
};

// A [Drives] line that cannot be used, or whose folder is missing.
struct DriveLineProblem {
  int line = 0;           // line number in the INI file, from 1
  std::u16string text;    // the line as read: key " = " value
  std::u16string reason;  // what is wrong, in words
};

struct DriveTable {
  std::vector<DriveEntry> entries;  // never C:
  std::vector<DriveLineProblem> problems;
  // Why the INI file beside the executable was passed over as a whole (it is
  // larger than any INI file of ours); empty when it was read or is missing.
  // The log-level reader passes such a file over as well.
  std::u16string iniPassedOver;
  std::u16string iniFile;  // that file's path (Windows form), set by DriveCurrentTable
};

// The drive table from the bytes of an INI file and of a mount table (either
// may be empty). Looks at the file system only to tell whether a [Drives]
// folder exists.
DriveTable DriveReadTable(std::string_view iniBytes, std::string_view mountBytes);
// The current table: the INI beside the executable and /proc/self/mounts,
// each read only when it is a regular file, without blocking; an INI file of
// more than 1 MiB is not read and says so in iniPassedOver.
DriveTable DriveCurrentTable();
// Test seam: read mounts from `path` instead of /proc/self/mounts; empty undoes it.
void DriveSetMountTableForTest(const std::string& path);
// Drive type of a root such as "D:", "D:\" or "d"; C is fixed; no entry gives 1.
int DriveGetType(std::u16string_view root);
// The POSIX root folder of an upper-case letter other than C, from the table of
// the last query (read afresh when that table lacks the letter); false when the
// letter has no entry.
bool DriveRootOf(char16_t letter, std::string* root);
