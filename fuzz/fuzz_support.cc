#include "fuzz_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "modules/common_log/common_log.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace fz {

namespace {

// Empty until Init has run, which makes it the "already set up" flag as well.
std::string g_scratch;

void RemoveScratch() {
  if (g_scratch.empty()) return;
  std::error_code ec;
  fs::remove_all(g_scratch, ec);
}

// Scratch folders of fuzz processes that are gone (a crash skips the exit
// handler); a folder whose process still runs is left alone.
void RemoveStaleScratch(const fs::path& base) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    // The prefix is 8 characters long, so "tl-fuzz-4711" yields pid 4711 below; a name without a
    // number yields 0 and is skipped.
    if (name.rfind("tl-fuzz-", 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + 8, nullptr, 10);
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 only asks whether the process exists. EPERM means it runs under another user, so
    // ESRCH alone allows the removal.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n==FUZZ== invariant broken at %s:%d\n==FUZZ== %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

void Init() {
  if (!g_scratch.empty()) return;
  fs::path base = "/dev/shm";
  std::error_code ec;
  if (!fs::is_directory(base, ec)) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  RemoveStaleScratch(base);
  g_scratch = (base / ("tl-fuzz-" + std::to_string(getpid()))).string();
  fs::remove_all(g_scratch, ec);
  if (mkdir(g_scratch.c_str(), 0700) != 0) Fail(__FILE__, __LINE__, "cannot create " + g_scratch);
  std::atexit(RemoveScratch);
  // The module's temporary archives (adding a file) go to the private
  // temporary folder; the scratch folder qualifies (owned by us, mode 0700).
  setenv("XDG_RUNTIME_DIR", g_scratch.c_str(), 1);
  PathSetExecutableForTest(ScratchWin() + u"\\fuzz.exe");
  CMLOG_ResetModuleForTest();
  CMLOG_SetLogLevel(-1, u"Default");
  CMLOG_SetLogLevel(-1, u"");
  CMLOG_SetLogLevel(-1, u"packer_zip");
  CMLOG_SetLogLevel(-1, u"common_hex");
}

const std::string& ScratchPosix() { return g_scratch; }
std::u16string ScratchWin() { return PathFromPosix(g_scratch); }
// Needs Init first: with g_scratch empty the name would land in the root folder.
std::string PosixIn(std::string_view name) { return g_scratch + "/" + std::string(name); }
std::u16string WinIn(std::string_view name) { return PathFromPosix(PosixIn(name)); }

// Plain system calls: every input writes and reads several files, and a
// stream's buffer and locale set-up would cost more than the bytes.
void WriteBytes(const std::string& posixPath, const uint8_t* data, size_t size) {
  const int fd = open(posixPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  // write may take fewer bytes than asked, so the loop resumes at done; a return of 0 counts as
  // failure, or it could spin forever. Size 0 leaves an empty file.
  for (size_t done = 0; ok && done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) Fail(__FILE__, __LINE__, "cannot write " + posixPath);
}

void WriteBytes(const std::string& posixPath, const std::string& bytes) {
  WriteBytes(posixPath, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A file that cannot be opened reads as empty, and a read error ends the text early; neither
// aborts.
std::string ReadBytes(const std::string& posixPath) {
  std::string bytes;
  const int fd = open(posixPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

// ---------------------------------------------------------------- log capture

namespace {

std::string LogPosix() { return PathToPosix(CMLOG_GetLogFile()); }

}  // namespace

LogCapture::LogCapture(int32_t zipLevel, int32_t hexLevel) {
  // O_APPEND writes of the log follow the file's new end.
  if (truncate(LogPosix().c_str(), 0) != 0 && errno != ENOENT)
    Fail(__FILE__, __LINE__, "cannot empty the log file");
  CMLOG_SetLogLevel(zipLevel, u"packer_zip");
  CMLOG_SetLogLevel(hexLevel, u"common_hex");
}

// Back to the silence Init set, so captures must not be nested: the inner one's end would mute the
// outer.
LogCapture::~LogCapture() {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  CMLOG_SetLogLevel(-1, u"common_hex");
}

std::string LogCapture::Text() const { return ReadBytes(LogPosix()); }

// Tag and needle must share one line; the last line counts even without a newline.
bool LogCapture::Has(std::string_view module, std::string_view needle) const {
  const std::string text = Text();
  const std::string tag = " " + std::string(module) + " / ";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.find(tag) != std::string_view::npos && line.find(needle) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

bool HasZipError(const std::string& logText) {
  size_t start = 0;
  while (start < logText.size()) {
    size_t end = logText.find('\n', start);
    if (end == std::string::npos) end = logText.size();
    const std::string_view line(logText.data() + start, end - start);
    const size_t module = line.find(" packer_zip / ");
    if (module != std::string_view::npos) {
      // The message follows the location's " / ".
      const size_t message = line.find(" / ", module + 14);
      if (message != std::string_view::npos) {
        const std::string_view text = line.substr(message + 3);
        if (text.rfind("ERROR!", 0) == 0 || text.rfind("Error ", 0) == 0) return true;
      }
    }
    start = end + 1;
  }
  return false;
}

// ---------------------------------------------------------------------- bytes

std::string Bytes::Take(size_t n) {
  // With 10 bytes, pos_ 7 and n 5, k is 3. The inner min keeps the unsigned subtraction from
  // wrapping.
  const size_t k = std::min(n, size_ - std::min(pos_, size_));
  std::string s(reinterpret_cast<const char*>(data_) + pos_, k);
  pos_ += k;
  return s;
}

std::string Bytes::Rest() { return Take(size_); }

std::string Hex(std::string_view bytes, size_t max) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    // Plain char may be signed, and a negative value would index outside digits.
    const auto b = static_cast<uint8_t>(bytes[i]);
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  if (bytes.size() > max) s += "...";
  return s;
}

std::string Utf8(std::u16string_view text) { return TextToUtf8(text); }

}  // namespace fz
