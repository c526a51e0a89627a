// The drive-letter path namespace over the POSIX tree, and path pieces.
//
// The program speaks Windows-form paths ("D:\BDMV\STREAM\00000.m2ts"). C: is
// the POSIX root; every further letter comes from the drive table, which is
// read afresh at each query:
//   1. the [Drives] group of the INI file beside the executable, one line per
//      letter other than C: "D = /media/ana/MOVIE_DISC, cdrom" (type words
//      removable, fixed, remote, cdrom, ramdisk);
//   2. optical media of /proc/self/mounts (udf, iso9660, /dev/sr*, /dev/cdrom*),
//      each taking the next free letter from D: on, with type 5.
// The first match for a letter wins. A letter without an entry has type 1 and
// none of its paths exists.
//
// Thread-safe, except the test seams, which must be set before other threads run.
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

// Folder part: everything up to and including the last '\' or '/'.
std::u16string PathFolderPart(std::u16string_view path);
// File part: everything after the last '\' or '/'.
std::u16string PathFilePart(std::u16string_view path);
// File part without its extension: the extension starts at the last dot,
// provided that dot is neither the first nor the last character of the file
// part and no blank follows it anywhere in the file part.
std::u16string PathFilePartNoExt(std::u16string_view path);

// The executable's full path in Windows form (from /proc/self/exe).
std::u16string PathExecutable();
// Test seam: makes PathExecutable answer `path` (Windows form); empty undoes it.
void PathSetExecutableForTest(std::u16string_view path);

// The per-user private temporary folder in Windows form, ending in '\':
// $XDG_RUNTIME_DIR when it is a directory owned by the user with mode 0700,
// otherwise /tmp/tessaloom-<uid>/, created with mode 0700 and checked (a real
// directory, not a link, owned by the user, mode 0700) before each use.
// Empty when no safe folder can be had.
std::u16string PathTempFolder();
// Test seam: the fallback folder is made in `posixFolder` instead of /tmp; empty undoes it.
void PathSetTempBaseForTest(const std::string& posixFolder);

// Windows-form path to POSIX path; empty when the path has no mapping (no
// drive letter, or a letter without an entry). '\' becomes '/'.
std::string PathToPosix(std::u16string_view path);
// POSIX path (absolute) to Windows form on C:.
std::u16string PathFromPosix(std::string_view posixPath);

// The drive table from an INI file and a mount table (POSIX paths; either may
// be missing). Does not hold C:.
std::vector<DriveEntry> DriveReadTable(const std::string& iniPath, const std::string& mountsPath);
// The current table: the INI beside the executable and /proc/self/mounts.
std::vector<DriveEntry> DriveCurrentTable();
// Test seam: read mounts from `path` instead of /proc/self/mounts; empty undoes it.
void DriveSetMountTableForTest(const std::string& path);
// Drive type of a root such as "D:", "D:\" or "d"; C is fixed; no entry gives 1.
int DriveGetType(std::u16string_view root);
