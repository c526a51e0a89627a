#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <zlib.h>

#include "modules/common_log/common_log.h"
#include "platform/drives.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ts {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const fs::path base = fs::path(BinaryDir()) / "test-tmp";
  fs::create_directories(base);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string label = info ? std::string(info->test_suite_name()) + "." + info->name() : "tmp";
  for (char& c : label)
    if (c == '/' || c == ' ') c = '_';
  path_ = (base / (label + "." + std::to_string(ProcessId()) + "." + std::to_string(counter++))).generic_string();
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  if (std::getenv("TL_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    // A test may have taken its own rights on the folder away, which would block the removal. The
    // error_code forms keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
}

std::u16string TempDir::Win(const std::string& name) const { return PathFromPosix(Posix(name)); }
std::u16string TempDir::WinFolder() const { return PathFromPosix(path_) + u"\\"; }

ScopedDriveTable::ScopedDriveTable(const TempDir& dir, const std::string& ini, const std::string& mounts)
    : oldExecutable_(PathExecutable()) {
  // Both files are in place before the program is pointed at them. The old executable was read in
  // the initialiser list, ahead of the replacement below.
  WriteFile(dir.Posix("tool.ini"), ini);
  WriteFile(dir.Posix("mounts"), mounts);
  PathSetExecutableForTest(dir.Win("tool"));
  DriveSetMountTableForTest(dir.Posix("mounts"));
}

ScopedDriveTable::~ScopedDriveTable() {
  PathSetExecutableForTest(oldExecutable_);
  DriveSetMountTableForTest("");
}

namespace {
std::string& MainTempBase() {
  static auto* base = new std::string();
  return *base;
}
}  // namespace

void SetMainTempBase(const std::string& folder) {
  MainTempBase() = folder;
  PathSetTempBaseForTest(folder);
}

ScopedTempFolder::ScopedTempFolder(const TempDir& dir, const std::string& name) : path_(dir.Posix(name)) {
  fs::create_directories(path_);
  RestrictToOwner(path_);
  PathSetTempBaseForTest(path_);
  for (const std::string& variable : TempFolderVariables()) {
    Saved saved;
    saved.name = variable;
    const char* old = std::getenv(variable.c_str());
    saved.had = old != nullptr;
    if (saved.had) saved.value = old;
    saved_.push_back(saved);
    SetEnv(variable, path_);
  }
}

ScopedTempFolder::~ScopedTempFolder() {
  PathSetTempBaseForTest(MainTempBase());
  for (const Saved& saved : saved_) {
    if (saved.had)
      SetEnv(saved.name, saved.value);
    else
      UnsetEnv(saved.name);
  }
}

std::vector<std::string> ScopedTempFolder::Files() const {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be read gives an empty list. Directory order is unspecified, hence the
  // sort.
  for (const auto& entry : fs::directory_iterator(path_, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& posixPath) {
  std::ifstream in(FsPath(posixPath), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& posixPath, const std::string& bytes) {
  std::ofstream out(FsPath(posixPath), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned bytes keep the index from going negative: 0xE9 gives "e9".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Quote(const std::string& word) {
  std::string quoted = "'";
  // A quote inside the word closes the string, adds an escaped quote and opens it again.
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

LogTail::LogTail() {
  const std::u16string winPath = CMLOG_GetLogFile();
  path_ = PathToPosix(winPath);
  start_ = SizeOf(path_);
  // With no log file yet, whatever is written later counts as new.
  if (start_ < 0) start_ = 0;
}

std::vector<std::string> LogTail::Lines() const {
  std::vector<std::string> lines;
  const std::string all = ReadFile(path_);
  // A log that has not grown, or has become shorter, yields no lines.
  if (static_cast<int64_t>(all.size()) <= start_) return lines;
  std::string rest = all.substr(static_cast<size_t>(start_));
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find("\r\n", pos);
    // An unfinished last line is returned as it stands.
    if (end == std::string::npos) {
      lines.push_back(rest.substr(pos));
      break;
    }
    lines.push_back(rest.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

bool LogTail::Contains(const std::string& needle) const {
  for (const auto& line : Lines())
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

std::u16string Put(const TempDir& dir, const std::string& name, const std::string& bytes) {
  WriteFile(dir.Posix(name), bytes);
  return dir.Win(name);
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return "<missing>";
  // Without `close` the length becomes huge and substr returns the rest of the text.
  const size_t end = text.find(close, start + open.size());
  return text.substr(start + open.size(), end - start - open.size());
}

std::string RawDeflate(const std::string& data, int level) {
  z_stream z{};
  // Negative window bits ask for raw deflate with a 32 KB window and neither header nor checksum.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for the whole result, so the single Z_FINISH call below can complete.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Absolute, with '/' as the separator on every platform: a POSIX build folder
// seen from Windows (Wine) gains the drive it is on, which the layer's
// Windows paths need.
std::string SourceDir() { return fs::absolute(fs::path(TL_SOURCE_DIR)).generic_string(); }
std::string BinaryDir() { return fs::absolute(fs::path(TL_BINARY_DIR)).generic_string(); }

std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    // The product wraps modulo 2^32. The byte comes from bits 16 to 23, since the low bits of such
    // a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  // When one string is the beginning of the other, this ends at the shorter length.
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  return ::testing::AssertionFailure()
         << "lengths " << expected.size() << " and " << actual.size() << ", first difference at " << at;
}

}  // namespace ts
