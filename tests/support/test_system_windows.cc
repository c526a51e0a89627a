// The test helpers' system calls on Windows. Paths arrive as UTF-8 and go to
// the wide functions through std::filesystem.
//
// Command lines are the outside readers' (unzip, 7zz, bsdtar, python3), written
// for a POSIX shell. Under Wine, which is where the cross-built suites run, they
// run on the host through /bin/sh: the build and source folders' Windows
// forms in the line become their host forms, and since Wine neither hands a host process the
// pipes nor waits for it, the output goes to a file and the exit code to a
// second one that is renamed into place last, which the caller waits for. On
// a real Windows machine they run through cmd.exe.
#include "support/test_system.h"

#include <process.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/test_support.h"

namespace ts {

namespace fs = std::filesystem;

namespace {
fs::path Utf8(const std::string& path) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}
}  // namespace

fs::path FsPath(const std::string& utf8) { return Utf8(utf8); }

int ProcessId() { return _getpid(); }

void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

// An empty value removes the variable from the environment on Windows.
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

void MakeFolder(const std::string& path) {
  std::error_code ec;
  fs::create_directory(Utf8(path), ec);
}

void RestrictToOwner(const std::string&) {}

std::vector<std::string> TempFolderVariables() { return {"TMP", "TEMP"}; }

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(Utf8(path), ec));
}

int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(Utf8(path), ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

bool SetLength(const std::string& path, int64_t length) {
  const std::wstring wide = Utf8(path).wstring();
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  // Where the file system has no sparse files the length is set all the same.
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER at;
  at.QuadPart = length;
  const bool ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  return ok;
}

int64_t AllocatedBytes(const std::string& path) {
  const std::wstring wide = Utf8(path).wstring();
  const HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  FILE_STANDARD_INFO info{};
  const bool ok = GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) != 0;
  CloseHandle(file);
  return ok ? static_cast<int64_t>(info.AllocationSize.QuadPart) : -1;
}

int OpenHandles() {
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}

int64_t UtcSeconds(const std::tm& utc) {
  std::tm copy = utc;
  return static_cast<int64_t>(_mkgmtime64(&copy));
}

bool UtcParts(int64_t seconds, std::tm* utc) {
  const __time64_t t = seconds;
  return _gmtime64_s(utc, &t) == 0;
}

namespace {

// Wine's own conversions between its drive paths and the host's; null on Windows.
using UnixNameFn = char* (*)(const wchar_t*);
using DosNameFn = wchar_t* (*)(const char*);

UnixNameFn WineUnixName() {
  static const auto fn = reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  return fn;
}

DosNameFn WineDosName() {
  static const auto fn = reinterpret_cast<DosNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_dos_file_name")));
  return fn;
}

std::string HostName(const std::string& windowsPath) {
  const std::wstring wide = Utf8(windowsPath).wstring();
  char* unixName = WineUnixName()(wide.c_str());
  if (unixName == nullptr) return windowsPath;
  std::string out(unixName);
  HeapFree(GetProcessHeap(), 0, unixName);
  return out;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

CommandResult RunOnHost(const std::string& commandLine) {
  CommandResult result;
  static std::atomic<int> counter{0};
  const std::string windowsBuild = BinaryDir();
  const fs::path folder = Utf8(windowsBuild + "/test-tmp/host-run." + std::to_string(ProcessId()) + "." +
                               std::to_string(counter++));
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  const std::string hostFolder = HostName(folder.generic_string());
  {
    std::ofstream script(folder / "command.sh", std::ios::binary);
    // The build folder first: it may lie inside the source folder.
    const std::string windowsSource = SourceDir();
    script << Replaced(Replaced(commandLine, windowsBuild, HostName(windowsBuild)), windowsSource,
                       HostName(windowsSource))
           << "\n";
  }
  const std::string wrapper = "sh " + Quote(hostFolder + "/command.sh") + " </dev/null >" +
                              Quote(hostFolder + "/out") + " 2>&1; echo $? >" + Quote(hostFolder + "/code.part") +
                              " && mv " + Quote(hostFolder + "/code.part") + " " + Quote(hostFolder + "/code");
  wchar_t* shell = WineDosName()("/bin/sh");
  if (shell == nullptr) return result;
  std::wstring line = L"/bin/sh -c \"";
  for (char c : wrapper) {
    if (c == '"' || c == '\\') line += L'\\';
    line += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  line += L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(shell, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                      &process);
  HeapFree(GetProcessHeap(), 0, shell);
  if (!started) return result;
  // Wine starts a host program without a Windows process: it hands back no
  // process handle, and the thread field is then no handle of ours (32-bit
  // Wine leaves a value there whose closing would close another handle of
  // this process, low bits being ignored). Only a real pair is closed.
  if (process.hProcess != nullptr) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // The commands are readers of small test archives; ten minutes is the
  // test's own limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!fs::exists(folder / "code", ec) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (fs::exists(folder / "code", ec)) {
    result.out = Slurp(folder / "out");
    result.exitCode = std::atoi(Slurp(folder / "code").c_str());
  }
  if (std::getenv("TL_KEEP_TEST_DIRS") == nullptr) fs::remove_all(folder, ec);
  return result;
}

}  // namespace

CommandResult Run(const std::string& commandLine) {
  if (WineUnixName() != nullptr && WineDosName() != nullptr) return RunOnHost(commandLine);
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
