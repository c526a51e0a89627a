// Linked into a test build of tessaloom-zip (tessaloom_zip_crash), never into
// the tool itself: before main runs, TL_CRASH_AT_WRITE=K (or K,torn) arms the
// file layer's crash seam (platform/files.h), so that the process ends right
// after its K-th write, truncation or reservation with exit code 77, as a
// process killed there would (TerminateProcess on Windows, _exit on POSIX:
// nothing is flushed, closed or cleaned up). With ",torn" that last write
// moves only the first half of its bytes. Without the variable the program
// is the tool as it ships.
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace {

constexpr int kCrashed = 77;

const bool g_armed = [] {
  const char* value = std::getenv("TL_CRASH_AT_WRITE");
  if (value == nullptr || *value == '\0') return false;
  const long long count = std::atoll(value);
  const char* comma = std::strchr(value, ',');
  FileSetCrashForTest(count, comma != nullptr && std::strcmp(comma + 1, "torn") == 0, kCrashed);
  return count > 0;
}();

}  // namespace
