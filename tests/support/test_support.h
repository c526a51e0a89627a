// Shared helpers of the tests: temporary folders, whole-file reads and
// writes, running outside tools, and reading what the log gained.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_system.h"

namespace ts {

// A fresh folder under the build tree's test area, removed with its content
// when the object goes away (kept when TL_KEEP_TEST_DIRS is set).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }  // POSIX, no trailing '/'
  std::string Posix(const std::string& name) const { return path_ + "/" + name; }
  std::u16string Win(const std::string& name) const;  // C:\... form of Posix(name)
  std::u16string WinFolder() const;                   // C:\...\ with the final backslash

 private:
  std::string path_;
};

// A drive table of the test's own while the object lives: `ini` becomes the
// INI file beside a pretend executable `dir`/tool, `mounts` the mount table.
// The executable the process had is put back at the end.
class ScopedDriveTable {
 public:
  ScopedDriveTable(const TempDir& dir, const std::string& ini, const std::string& mounts);
  ~ScopedDriveTable();
  ScopedDriveTable(const ScopedDriveTable&) = delete;
  ScopedDriveTable& operator=(const ScopedDriveTable&) = delete;

 private:
  std::u16string oldExecutable_;
};

// Points the program's private temporary folder (PathTempFolder) at a fresh
// folder of mode 0700 inside `dir` while the object lives, by way of the
// variables that name it (XDG_RUNTIME_DIR; TMP and TEMP on Windows) and of
// the folder's test seam (PathSetTempBaseForTest: on POSIX the base of the
// fallback folder, on Windows the stand-in for GetTempPathW's), so that what
// a test leaves there is the test's alone and goes with `dir`. Make it
// before any thread of the test starts.
class ScopedTempFolder {
 public:
  explicit ScopedTempFolder(const TempDir& dir, const std::string& name = "private-tmp");
  ~ScopedTempFolder();
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;
  const std::string& path() const { return path_; }  // POSIX, no trailing '/'
  // The names of the files in the folder.
  std::vector<std::string> Files() const;

 private:
  std::string path_;
  struct Saved {
    std::string name;
    bool had = false;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// The test main's base for the temporary folder seam (PathSetTempBaseForTest),
// which a ScopedTempFolder puts back when it goes.
void SetMainTempBase(const std::string& folder);

std::string ReadFile(const std::string& posixPath);
void WriteFile(const std::string& posixPath, const std::string& bytes);
// Exists, SizeOf and Run: see support/test_system.h.
// Lower-case hexadecimal digits of bytes, two per byte.
std::string Hex(const std::string& bytes);
// Single-quotes a word for the shell.
std::string Quote(const std::string& word);

// Lines appended to the current log file since construction (without CR LF).
class LogTail {
 public:
  LogTail();
  std::vector<std::string> Lines() const;
  // True when some new line contains `needle`.
  bool Contains(const std::string& needle) const;

 private:
  std::string path_;
  int64_t start_ = 0;
};

// Writes a file in the folder and answers its Windows-form path.
std::u16string Put(const TempDir& dir, const std::string& name, const std::string& bytes);
// The text between the first `open` and the next `close` after it; "<missing>" without `open`.
std::string Between(const std::string& text, const std::string& open, const std::string& close);

// `n` bytes of a fixed pseudo-random sequence: incompressible, the same for the same seed.
std::string Noise(size_t n, uint32_t seed);
// `data` deflated as a ZIP entry holds it (raw deflate, no zlib header) at `level`.
std::string RawDeflate(const std::string& data, int level = 6);
// Equal bytes, or where they first differ (never the bytes themselves: they are binary).
::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual);

std::string SourceDir();  // the repository root
std::string BinaryDir();  // the build folder

}  // namespace ts
