// What the test helpers need from the system they run on: the process id,
// environment variables, folders, file status and running a command line.
// test_system_posix.cc and test_system_windows.cc answer it; the build takes
// the one of its platform, so that the rest of tests/support is the same
// everywhere.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace ts {

struct CommandResult {
  int exitCode = -1;
  std::string out;  // standard output and standard error together
};

int ProcessId();
// The path of a file named in UTF-8 for std::filesystem and the streams: the
// bytes as they are on POSIX, the wide form on Windows (where a narrow name
// would be read in the ANSI code page).
std::filesystem::path FsPath(const std::string& utf8);
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);
// A new folder (mode 0755 on POSIX); an existing one is left as it is.
void MakeFolder(const std::string& path);
// Only the owner may enter the folder (mode 0700 on POSIX; on Windows the
// folder keeps the ACL it inherits from the private build tree).
void RestrictToOwner(const std::string& path);
// The environment variables that name the user's private temporary folder
// (PathTempFolder): XDG_RUNTIME_DIR on POSIX, TMP and TEMP on Windows (GetTempPathW).
std::vector<std::string> TempFolderVariables();
bool Exists(const std::string& path);   // the name itself, a link not followed
int64_t SizeOf(const std::string& path);  // -1 when missing
// Sets an existing file's length (truncate); what it grows by is a hole
// (on Windows the file is made sparse first, so no clusters are taken). True on success.
bool SetLength(const std::string& path, int64_t length);
// The bytes the file takes on its device (st_blocks; on Windows the
// allocation size): less than its length for a sparse file. -1 when missing.
int64_t AllocatedBytes(const std::string& path);
// How many files and other handles the process has open now (the entries
// of /proc/self/fd; on Windows GetProcessHandleCount).
int OpenHandles();
// The C library's UTC calendar, which knows nothing of the program's own:
// seconds since 1970 of a broken-down UTC time (timegm), and back
// (gmtime_r); the years 1970 to 3000 at least.
int64_t UtcSeconds(const std::tm& utc);
bool UtcParts(int64_t seconds, std::tm* utc);
// Runs a command line through the system's shell; its output is captured.
CommandResult Run(const std::string& commandLine);

}  // namespace ts
