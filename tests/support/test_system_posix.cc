#include "support/test_system.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ts {

std::filesystem::path FsPath(const std::string& utf8) { return std::filesystem::path(utf8); }

int ProcessId() { return static_cast<int>(getpid()); }

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

void MakeFolder(const std::string& path) { mkdir(path.c_str(), 0755); }

void RestrictToOwner(const std::string& path) { ::chmod(path.c_str(), 0700); }

std::vector<std::string> TempFolderVariables() { return {"XDG_RUNTIME_DIR"}; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t UtcSeconds(const std::tm& utc) {
  std::tm copy = utc;
  return static_cast<int64_t>(timegm(&copy));
}

bool UtcParts(int64_t seconds, std::tm* utc) {
  const time_t t = static_cast<time_t>(seconds);
  return gmtime_r(&t, utc) != nullptr;
}

bool SetLength(const std::string& path, int64_t length) {
  return ::truncate(path.c_str(), static_cast<off_t>(length)) == 0;
}

int64_t AllocatedBytes(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

int OpenHandles() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

CommandResult Run(const std::string& commandLine) {
  CommandResult result;
  const std::string full = "(" + commandLine + ") 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace ts
