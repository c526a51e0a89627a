// The test helpers' system calls on Windows. Paths arrive as UTF-8 and go to
// the wide functions through std::filesystem; command lines run through cmd.exe.
#include "support/test_system.h"

#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace ts {

namespace fs = std::filesystem;

namespace {
fs::path Utf8(const std::string& path) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}
}  // namespace

int ProcessId() { return _getpid(); }

void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

// An empty value removes the variable from the environment on Windows.
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

void MakeFolder(const std::string& path) {
  std::error_code ec;
  fs::create_directory(Utf8(path), ec);
}

void RestrictToOwner(const std::string&) {}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(Utf8(path), ec));
}

int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(Utf8(path), ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

CommandResult Run(const std::string& commandLine) {
  CommandResult result;
  const std::string full = "(" + commandLine + ") 2>&1";
  FILE* pipe = _popen(full.c_str(), "rb");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  result.exitCode = _pclose(pipe);
  return result;
}

}  // namespace ts
