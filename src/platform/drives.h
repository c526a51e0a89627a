// The drive table: which letters other than C: exist, their root folders and
// drive types.
//
// Entries, first match for a letter wins:
//   1. the [Drives] group of the INI file beside the executable, one line per
//      letter other than C: "D = /media/ana/MOVIE_DISC, cdrom" (type words
//      removable, fixed, remote, cdrom, ramdisk);
//   2. optical media of /proc/self/mounts (udf, iso9660, /dev/sr*, /dev/cdrom*),
//      each taking the next free letter from D: on, with type 5.
// A letter without an entry has type 1 and none of its paths exists. The
// table is read afresh at each drive query, so a disc inserted while the
// prompt waits is seen; path mapping uses the table of the last query and
// reads it again only for a letter that table does not know.
//
// Thread-safe, except the test seam, which must be set before other threads run.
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

// The drive table from an INI file and a mount table (POSIX paths; either may
// be missing). Does not hold C:.
std::vector<DriveEntry> DriveReadTable(const std::string& iniPath, const std::string& mountsPath);
// The current table: the INI beside the executable and /proc/self/mounts.
std::vector<DriveEntry> DriveCurrentTable();
// Test seam: read mounts from `path` instead of /proc/self/mounts; empty undoes it.
void DriveSetMountTableForTest(const std::string& path);
// Drive type of a root such as "D:", "D:\" or "d"; C is fixed; no entry gives 1.
int DriveGetType(std::u16string_view root);
// The POSIX root folder of an upper-case letter other than C, from the table of
// the last query (read afresh when that table lacks the letter); false when the
// letter has no entry.
bool DriveRootOf(char16_t letter, std::string* root);
