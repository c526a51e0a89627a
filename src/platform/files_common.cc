#include <algorithm>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/files_seams.h"

namespace {

// Write fault seam for tests: once `g_faultBytesLeft` reaches 0 every write fails.
std::mutex g_faultLock;
int64_t g_faultBytesLeft = -1;
int64_t g_writeCalls = 0;

// Crash seam for tests: the mutating calls counted, and where the process ends.
int64_t g_mutations = 0;
int64_t g_crashAt = 0;
bool g_crashTorn = false;
int g_crashCode = 0;
bool g_stopInstead = false;  // the seam stops all later mutations instead of ending the process
bool g_stopped = false;

// Device fault seam: flushes left before every flush fails.
int64_t g_syncsBeforeFault = -1;

// Trace seam: the hook that hears of each mutation and flush.
FileTraceHook g_traceHook = nullptr;
void* g_traceContext = nullptr;

}  // namespace

namespace files_seams {

int64_t CountMutation(int64_t length, bool* crashAfter) {
  std::lock_guard<std::mutex> guard(g_faultLock);
  *crashAfter = false;
  if (g_stopped) return -1;
  ++g_mutations;
  const bool last = g_crashAt > 0 && g_mutations == g_crashAt;
  if (last && g_stopInstead) {
    g_stopped = true;
    return g_crashTorn ? length / 2 : length;
  }
  *crashAfter = last;
  if (last && g_crashTorn) return length / 2;
  return length;
}

int CrashCode() {
  std::lock_guard<std::mutex> guard(g_faultLock);
  return g_crashCode;
}

bool Stopped() {
  std::lock_guard<std::mutex> guard(g_faultLock);
  return g_stopped;
}

bool SyncAllowed() {
  std::lock_guard<std::mutex> guard(g_faultLock);
  if (g_syncsBeforeFault < 0) return true;
  if (g_syncsBeforeFault == 0) return false;
  --g_syncsBeforeFault;
  return true;
}

int64_t AllowedByFault(int64_t length) {
  std::lock_guard<std::mutex> guard(g_faultLock);
  ++g_writeCalls;
  if (g_faultBytesLeft < 0) return length;
  const int64_t allowed = std::min(length, g_faultBytesLeft);
  g_faultBytesLeft -= allowed;
  return allowed;
}

bool GrowthBeyondFault(int64_t growth) {
  std::lock_guard<std::mutex> guard(g_faultLock);
  return g_faultBytesLeft >= 0 && growth > g_faultBytesLeft;
}

bool Tracing() {
  std::lock_guard<std::mutex> guard(g_faultLock);
  return g_traceHook != nullptr;
}

void Trace(FileTraceKind kind, uint64_t device, uint64_t inode, std::u16string_view path, int64_t offset,
           const void* data, int64_t length) {
  FileTraceHook hook = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_faultLock);
    hook = g_traceHook;
    context = g_traceContext;
  }
  if (hook == nullptr) return;
  FileTraceEvent event;
  event.kind = kind;
  event.device = device;
  event.inode = inode;
  event.path = std::u16string(path);
  event.offset = offset;
  if (data != nullptr && length > 0)
    event.data.assign(static_cast<const char*>(data), static_cast<size_t>(length));
  hook(event, context);
}

}  // namespace files_seams

void FileSetWriteFaultForTest(int64_t bytesBeforeFault) {
  std::lock_guard<std::mutex> guard(g_faultLock);
  g_faultBytesLeft = bytesBeforeFault;
}

int64_t FileWriteCallsForTest() {
  std::lock_guard<std::mutex> guard(g_faultLock);
  return g_writeCalls;
}

void FileSetCrashForTest(int64_t count, bool torn, int code) {
  std::lock_guard<std::mutex> guard(g_faultLock);
  g_crashAt = count > 0 ? g_mutations + count : 0;
  g_crashTorn = torn;
  g_crashCode = code;
  g_stopInstead = false;
  g_stopped = false;
}

void FileSetStopForTest(int64_t count, bool torn) {
  std::lock_guard<std::mutex> guard(g_faultLock);
  g_crashAt = count > 0 ? g_mutations + count : 0;
  g_crashTorn = torn;
  g_stopInstead = true;
  g_stopped = false;
}

int64_t FileMutationsForTest() {
  std::lock_guard<std::mutex> guard(g_faultLock);
  return g_mutations;
}

void FileSetSyncFaultForTest(int64_t syncsBeforeFault) {
  std::lock_guard<std::mutex> guard(g_faultLock);
  g_syncsBeforeFault = syncsBeforeFault;
}

void FileSetTraceForTest(FileTraceHook hook, void* context) {
  std::lock_guard<std::mutex> guard(g_faultLock);
  g_traceHook = hook;
  g_traceContext = context;
}
