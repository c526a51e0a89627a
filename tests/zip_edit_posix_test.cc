// Forced write faults under every editing operation of the ZIP module:
// removal, append and replace through adding a memory block, adding to a new
// path, entry copy (append and replace) and the header rewrite.
//
// Each operation runs once cleanly while every write to its files is
// recorded; then it runs again on fresh copies with the disk "full" at each
// recorded write in turn: the write gets no byte at all, or (for writes of
// more than one byte) only half of its bytes. The operation must not report
// ZIP_OK, must answer a negative status code, and must have logged an error
// line; nothing may crash.
//
// The fault sits under the C library's write() and pwrite() of this program, not in the
// file layer's seam: it strikes only the archive files of the test (and the
// temporary archive of adding, which libarchive writes itself), so the log
// file, which reports the failure, keeps being written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modules/packer_zip/packer_zip.h"
#include "platform/paths.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

// ------------------------------------------------------------ the fault below write()

struct WriteFault {
  std::atomic<bool> armed{false};
  std::mutex lock;
  std::string folder;          // files inside it are struck
  int64_t budget = -1;         // bytes still accepted; -1 no fault
  std::vector<int64_t> sizes;  // the byte count of each write to a struck file
  int64_t refused = 0;         // writes that got nothing
};

WriteFault& Fault() {
  static WriteFault* fault = new WriteFault();
  return *fault;
}

bool Struck(int fd, const std::string& folder) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  const std::string p(path, static_cast<size_t>(n));
  return p.rfind(folder + "/", 0) == 0 || p.find("_AddFileTemp-") != std::string::npos;
}

}  // namespace

// Every write of the program passes here; only the struck files see the fault.
// Returns the bytes the write may move, or -1 with errno set when it gets none.
ssize_t Allowed(int fd, size_t* count) {
  WriteFault& f = Fault();
  if (f.armed.load(std::memory_order_acquire) && fd > 2 && *count > 0) {
    std::lock_guard<std::mutex> guard(f.lock);
    if (Struck(fd, f.folder)) {
      f.sizes.push_back(static_cast<int64_t>(*count));
      if (f.budget == 0) {
        ++f.refused;
        errno = ENOSPC;
        return -1;
      }
      if (f.budget > 0) {
        if (static_cast<int64_t>(*count) > f.budget) *count = static_cast<size_t>(f.budget);
        f.budget -= static_cast<int64_t>(*count);
      }
    }
  }
  return 0;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  if (Allowed(fd, &count) < 0) return -1;
  return syscall(SYS_write, fd, buffer, count);
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  if (Allowed(fd, &count) < 0) return -1;
  return syscall(SYS_pwrite64, fd, buffer, count, offset);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return pwrite64(fd, buffer, count, offset);
}

namespace {

void Arm(const std::string& folder, int64_t budget) {
  WriteFault& f = Fault();
  std::lock_guard<std::mutex> guard(f.lock);
  f.folder = folder;
  f.budget = budget;
  f.sizes.clear();
  f.refused = 0;
  f.armed.store(true, std::memory_order_release);
}

std::vector<int64_t> Disarm(int64_t* refused = nullptr) {
  WriteFault& f = Fault();
  f.armed.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> guard(f.lock);
  if (refused) *refused = f.refused;
  return f.sizes;
}

// ------------------------------------------------------------------ the operations

constexpr int32_t kDate = 1664461858;  // 2022-09-29 14:30:58

// Three stored entries, the middle one followed by a signed descriptor.
std::string TargetArchive() {
  ts::FixtureArchive a;
  ts::FixtureEntry e1, e2, e3;
  e1.name = "a.txt";
  e1.data = ts::Noise(2000, 1);
  e2.name = "b.txt";
  e2.data = ts::Noise(3000, 2);
  e2.descriptor = ts::Descriptor::kSigned;
  e3.name = "c.txt";
  e3.data = ts::Noise(1500, 3);
  a.entries = {e1, e2, e3};
  return ts::BuildZip(a);
}

std::string SourceArchive() {
  ts::FixtureArchive a;
  ts::FixtureEntry e;
  e.name = "s.bin";
  e.data = ts::Noise(4000, 4);
  a.entries = {e};
  return ts::BuildZip(a);
}

// A target name of this process's own keeps test programs that run side by side apart.
std::string Target() { return "target-" + std::to_string(getpid()) + ".zip"; }

struct Operation {
  const char* label;
  bool targetExists;  // false: the target path is left missing
  std::function<int32_t(const ts::TempDir&)> run;
};

int32_t AddMemory(const ts::TempDir& dir, const char16_t* name, size_t size) {
  return zt::AddNoise(dir.Win(Target()), name, size, kDate);
}

int32_t CopyEntry(const ts::TempDir& dir, const std::u16string* replace) {
  return zt::CopyEntryInto(dir.Win(Target()), dir.Win("source.zip"), u"s.bin", replace);
}

const std::u16string kReplaceC = u"c.txt";

const Operation kOperations[] = {
    {"remove the middle entry", true,
     [](const ts::TempDir& d) { return _ZIP_Remove(d.Win(Target()), u"b.txt", kNoFile); }},
    {"append by adding memory", true, [](const ts::TempDir& d) { return AddMemory(d, u"new.bin", 6000); }},
    {"replace by adding memory", true, [](const ts::TempDir& d) { return AddMemory(d, u"B.TXT", 5000); }},
    {"add to a new path", false, [](const ts::TempDir& d) { return AddMemory(d, u"first.bin", 3000); }},
    {"copy an entry, append", true, [](const ts::TempDir& d) { return CopyEntry(d, nullptr); }},
    {"copy an entry, replace", true, [](const ts::TempDir& d) { return CopyEntry(d, &kReplaceC); }},
    {"rewrite the headers", true,
     [](const ts::TempDir& d) { return _ZIP_ModifyHeader(d.Win(Target()), u"b.txt", kDate, 1, 0); }},
};

// Names the operation in test listings instead of dumping its bytes.
void PrintTo(const Operation& op, std::ostream* out) { *out << op.label; }

void Prepare(const ts::TempDir& dir, const Operation& op) {
  if (op.targetExists)
    ts::WriteFile(dir.Posix(Target()), TargetArchive());
  else
    unlink(dir.Posix(Target()).c_str());
  ts::WriteFile(dir.Posix("source.zip"), SourceArchive());
}

bool HasZipError(const ts::LogTail& tail) {
  for (const std::string& line : tail.Lines()) {
    const size_t at = line.find(" packer_zip / ");
    if (at == std::string::npos) continue;
    const size_t message = line.find(" / ", at + 14);
    if (message == std::string::npos) continue;
    if (line.compare(message + 3, 6, "ERROR!") == 0 || line.compare(message + 3, 6, "Error ") == 0)
      return true;
  }
  return false;
}

std::string TailText(const ts::LogTail& tail) {
  std::string s;
  for (const std::string& line : tail.Lines())
    if (line.find("ERROR") != std::string::npos || line.find("Error") != std::string::npos) s += line + "\n";
  return s;
}

class FaultZip : public ::testing::TestWithParam<Operation> {};

TEST_P(FaultZip, EveryWriteThatFailsFailsTheOperation) {
  const Operation& op = GetParam();
  ts::TempDir dir;

  Prepare(dir, op);
  Arm(dir.path(), -1);
  const int32_t clean = op.run(dir);
  const std::vector<int64_t> sizes = Disarm();
  ASSERT_EQ(ZIP_OK, clean) << op.label << ": the clean run";
  ASSERT_FALSE(sizes.empty()) << op.label << ": no write recorded";

  int64_t before = 0;
  int faults = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    std::vector<int64_t> budgets = {before};
    if (sizes[k] > 1) budgets.push_back(before + sizes[k] / 2);
    for (const int64_t budget : budgets) {
      SCOPED_TRACE(std::string(op.label) + ": write " + std::to_string(k + 1) + " of " +
                   std::to_string(sizes.size()) + " (" + std::to_string(sizes[k]) + " bytes) gets " +
                   std::to_string(budget - before) + " bytes");
      Prepare(dir, op);
      ts::LogTail tail;
      Arm(dir.path(), budget);
      const int32_t status = op.run(dir);
      int64_t refused = 0;
      Disarm(&refused);
      if (refused == 0) continue;  // the clean run's writes differ from this one's before write k
      ++faults;
      EXPECT_NE(ZIP_OK, status) << "a failed write ended in ZIP_OK";
      EXPECT_LT(status, 0);
      EXPECT_TRUE(HasZipError(tail)) << "no error line in the log; status " << status << "\n"
                                     << TailText(tail);
    }
    before += sizes[k];
  }
  std::printf("%s: %zu writes, %d faults\n", op.label, sizes.size(), faults);
  EXPECT_GE(faults, static_cast<int>(sizes.size())) << op.label << ": too few faults took effect";
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultZip, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
