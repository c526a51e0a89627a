// The drive-letter path namespace over the POSIX tree, and path pieces.
//
// The program speaks Windows-form paths ("D:\BDMV\STREAM\00000.m2ts"). C: is
// the POSIX root; every further letter comes from the drive table (drives.h).
//
// Thread-safe, except the test seams, which must be set before other threads run.
//
// On Windows (windows/paths.cc) paths are the system's own: the executable's
// path comes from GetModuleFileNameW (long paths too), the temporary folder
// is GetTempPathW's in its long form (GetLongPathNameW), the user's own folder
// of the system's (the test seam takes a Windows path in UTF-8 instead), and
// PathToPosix and PathFromPosix give the same path in UTF-8 and back. The
// temporary folder is not checked for its owner and mode as on POSIX: it
// lies in the user's profile, whose access list keeps other users out, and
// a folder named by TMP is the user's own choice; it must only be a folder.
#pragma once

#include <string>
#include <string_view>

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
// drive letter, or a letter without an entry). '\' and '/' become '/'; the
// names go through the name conversion of text.h (U+DC80..U+DCFF back to
// their bytes, U+F05C back to '\').
std::string PathToPosix(std::u16string_view path);
// POSIX path (absolute) to Windows form on C:, one to one: '/' becomes '\',
// and the names go through the name conversion of text.h, so a name that is
// not UTF-8 or that holds a '\' comes back unchanged through PathToPosix.
std::u16string PathFromPosix(std::string_view posixPath);
