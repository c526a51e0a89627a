// Shared ground of the fuzz targets: a private scratch folder, the log sent
// there and read back, and the check that turns a broken invariant into a crash.
//
// Every target is a plain function `int Fuzz<Name>(const uint8_t*, size_t)`.
// The same functions run under libFuzzer (fuzz_main.cc, one executable per
// target) and, without libFuzzer, in the replay test that feeds them the
// stored corpus. A target may keep state between calls only through this
// header; one process runs one input at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fz {

// Reports the broken invariant with the input's description and aborts, so
// libFuzzer stores the input and the replay test fails loudly.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);
#define FZ_CHECK(cond, what)                             \
  do {                                                   \
    if (!(cond)) ::fz::Fail(__FILE__, __LINE__, (what)); \
  } while (0)

// Sets up the process once: a scratch folder of its own (on /dev/shm when
// there is one), the executable path placed in it so that the log file and
// the INI file lie there, the temporary folder pointed at it, and the log
// thresholds silenced. Idempotent.
void Init();

// The scratch folder in POSIX and Windows form (no trailing separator).
const std::string& ScratchPosix();
std::u16string ScratchWin();
// A file name inside the scratch folder, in both forms.
std::string PosixIn(std::string_view name);
std::u16string WinIn(std::string_view name);

void WriteBytes(const std::string& posixPath, const uint8_t* data, size_t size);
void WriteBytes(const std::string& posixPath, const std::string& bytes);
std::string ReadBytes(const std::string& posixPath);

// The log of the current input. Begin() empties the log file and sets the
// thresholds (module "packer_zip" and "common_hex") for this input; Text()
// is what was written since. Lines are only formatted for thresholds >= 0,
// so targets that need no messages keep the log silent (-1).
class LogCapture {
 public:
  explicit LogCapture(int32_t zipLevel, int32_t hexLevel = -1);
  ~LogCapture();
  std::string Text() const;
  // True when a line of `module` holds `needle`.
  bool Has(std::string_view module, std::string_view needle) const;
};

// An error line of packer_zip: "ERROR!" or "Error" in the message part.
bool HasZipError(const std::string& logText);

// A deterministic picker over the input's bytes, for targets that take
// parameters from the data they fuzz.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
  // Up to `n` bytes (fewer at the end).
  std::string Take(size_t n);
  std::string Rest();

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

std::string Hex(std::string_view bytes, size_t max = 64);
std::string Utf8(std::u16string_view text);

}  // namespace fz
