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
#include <vector>

// Folder part: everything up to and including the last '\' or '/'.
std::u16string PathFolderPart(std::u16string_view path);
// File part: everything after the last '\' or '/'.
std::u16string PathFilePart(std::u16string_view path);
// File part without its extension: the extension starts at the last dot,
// provided that dot is neither the first nor the last character of the file
// part and no blank follows it anywhere in the file part.
std::u16string PathFilePartNoExt(std::u16string_view path);

// The arguments of the process, without the program's own path. On POSIX
// they are argv[1..] as the shell split them, read as UTF-8 (with the name
// escapes of text.h for bytes that are not). On Windows argc and argv are
// not used: the process's command line (GetCommandLineW) is split by
// PathSplitCommandLine, so that quotes and blanks count as the program
// defines them, not as the C library's splitter does, and the text stays
// UTF-16 rather than passing through the ANSI code page.
std::vector<std::u16string> PathProcessArguments(int argc, char** argv);
// The words of a command line, the program's own path first. Words are
// separated by runs of blanks (U+0020 only; a tab separates nothing). A word
// that begins with '"' runs to the next '"', which ends it even when no
// blank follows, and its text is what lies between (to the end of the line
// when no quote closes it). Any other word runs to the next blank outside a
// quoted section ('"' opens one and the next '"' closes it). A word's text
// is the word without its '"' characters, so "" alone is an empty word.
std::vector<std::u16string> PathSplitCommandLine(std::u16string_view line);

// The executable's full path in Windows form (from /proc/self/exe).
std::u16string PathExecutable();
// Test seam: makes PathExecutable answer `path` (Windows form); empty undoes it.
void PathSetExecutableForTest(std::u16string_view path);

// The per-user private temporary folder in Windows form, ending in '\':
// tessaloom-<uid>/ below $TMPDIR when that is an absolute path; without one,
// $XDG_RUNTIME_DIR when it is a directory owned by the user with mode 0700,
// else tessaloom-<uid>/ below /tmp. A tessaloom-<uid>/ folder is created with mode 0700 and checked (a real directory, not
// a link, owned by the user, mode 0700) before each use. Empty when no safe
// folder can be had.
std::u16string PathTempFolder();
// Test seam: the fallback folder is made in `posixFolder` instead of below
// $TMPDIR or /tmp; empty undoes it.
void PathSetTempBaseForTest(const std::string& posixFolder);

// Whether this is an installed build (configured with TL_INSTALLED_LAYOUT=ON,
// as scripts/package.sh does): its tools write nothing beside the executable,
// which lies in a folder such as /usr/bin that is no user's own. tessaloom-zip
// then logs into PathStateFolder(), tessaloom writes its archive and its log
// into the current folder. A build tree's tools (OFF) keep everything beside
// the executable. On Windows always false: an installed build there keeps the
// layout beside the executable.
bool PathInstalledLayout();
// The tools' per-user state folder in Windows form, ending in '\':
// $XDG_STATE_HOME/tessaloom/ when XDG_STATE_HOME is an absolute path, else
// $HOME/.local/state/tessaloom/ (the home from the user database when HOME
// is not absolute). Missing levels are made with mode 0700; levels that exist
// are left as they are. Empty when there is no home or a level cannot be
// made. On Windows empty (never asked there, see PathInstalledLayout).
std::u16string PathStateFolder();
// The current working folder in Windows form, ending in '\'; empty when the
// system cannot say (the folder was removed).
std::u16string PathCurrentFolder();

// Windows-form path to POSIX path; empty when the path has no mapping (no
// drive letter, or a letter without an entry). '\' and '/' become '/'; the
// names go through the name conversion of text.h (U+DC80..U+DCFF back to
// their bytes, U+F05C back to '\').
std::string PathToPosix(std::u16string_view path);
// POSIX path (absolute) to Windows form on C:, one to one: '/' becomes '\',
// and the names go through the name conversion of text.h, so a name that is
// not UTF-8 or that holds a '\' comes back unchanged through PathToPosix.
std::u16string PathFromPosix(std::string_view posixPath);
