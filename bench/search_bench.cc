// Throughput of the hex pattern search over a large file in the page cache,
// beside glibc memmem doing the same reads of the same 10,000,000-byte
// windows.
//
//   search_bench [size in MiB, at least 1024]
//
// The file (default 1 GiB) goes to $TMPDIR, else beside this program, and is
// deleted at the end. Its bytes are pseudo-random but never 06 or FF, so the
// patterns below occur only where they are placed:
//   forward   "FFFEFDFC" from offset 0, absent: every window is searched;
//   eocd      "504B0506" backward from the end, placed in the last 4 bytes:
//             the ZIP module's use, one window;
//   backward  "FFFEFDFC" backward from the end, absent: every window.
// Each case runs 5 times; the medians are printed, with the time of the
// same reads without any search for scale. MB/s counts the bytes read.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "modules/common_hex/common_hex.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"

namespace {

constexpr int kRuns = 5;
constexpr int64_t kMB = 1'000'000;
const uint8_t kAbsent[] = {0xFF, 0xFE, 0xFD, 0xFC};
const uint8_t kEocd[] = {0x50, 0x4B, 0x05, 0x06};

std::string BenchFolder() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
  const std::string exe = PathToPosix(PathExecutable());
  return exe.substr(0, exe.rfind('/'));
}

bool MakeFile(const std::u16string& path, int64_t size) {
  FileDelete(path);
  const FileHandle file = FileOpenReadWrite(path, kShareNone);
  if (file == kNoFile) return false;
  std::vector<uint8_t> chunk(64 << 20);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (int64_t done = 0; ok && done < size;) {
    for (auto& b : chunk) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<uint8_t>(state >> 32);
      if (b == 0x06 || b == 0xFF) b ^= 0x10;
    }
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(chunk.size()), size - done);
    if (done + n == size) std::memcpy(chunk.data() + n - 4, kEocd, 4);
    ok = FileWrite(file, chunk.data(), n) == n;
    done += n;
  }
  FileClose(file);
  return ok;
}

// Reads the whole file once so that every run finds it in the page cache.
void WarmCache(const std::u16string& path) {
  const FileHandle file = FileOpenRead(path, kShareRead);
  std::vector<uint8_t> chunk(64 << 20);
  while (FileRead(file, chunk.data(), static_cast<int64_t>(chunk.size())) > 0) {
  }
  FileClose(file);
}

struct Window {
  int64_t offset;
  int64_t request;
};

// The same windows and reads as _FindMemInFile, with memmem inside each
// window; backward, the last occurrence of a window is memmem's last hit.
// The windows read are recorded for the replay below.
int64_t MemmemInFile(FileHandle file, const uint8_t* pattern, int32_t m, int64_t startOffset, bool backward,
                     std::vector<Window>* windows) {
  const int32_t window = CMHEX_WindowSize;
  const int64_t step = window - m + 1;
  MemBlock buffer = MemAllocate(window);
  const uint8_t* data = buffer.data();
  windows->clear();
  if (!backward) {
    for (int64_t pos = startOffset;; pos += step) {
      windows->push_back({pos, window});
      const int64_t n = FileReadAt(file, pos, buffer.data(), window);
      const void* hit = memmem(data, static_cast<size_t>(n), pattern, m);
      if (hit != nullptr) return pos + (static_cast<const uint8_t*>(hit) - data);
      if (n != window) return -1;
    }
  }
  int64_t offset = std::max<int64_t>(startOffset - window, 0);
  int64_t request = startOffset - offset;
  for (;;) {
    windows->push_back({offset, request});
    const int64_t n = FileReadAt(file, offset, buffer.data(), request);
    const uint8_t* last = nullptr;
    for (const uint8_t* from = data;;) {
      const auto* hit =
          static_cast<const uint8_t*>(memmem(from, static_cast<size_t>(data + n - from), pattern, m));
      if (hit == nullptr) break;
      last = hit;
      from = hit + 1;
    }
    if (last != nullptr) return offset + (last - data);
    if (offset == 0) return -1;
    offset = std::max<int64_t>(offset - step, 0);
    request = window;
  }
}

// The reads alone: what both searches spend outside their search loops.
int64_t ReadsOnly(FileHandle file, const std::vector<Window>& windows, int64_t* bytes) {
  MemBlock buffer = MemAllocate(CMHEX_WindowSize);
  *bytes = 0;
  for (const Window& w : windows) *bytes += FileReadAt(file, w.offset, buffer.data(), w.request);
  return -1;
}

double Seconds(const std::function<void()>& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MBps(int64_t bytes, double seconds) { return static_cast<double>(bytes) / kMB / seconds; }

// The three measurements alternate within each run, so that a change of load
// on the machine meets all of them alike.
bool Case(const char* name, FileHandle file, std::u16string_view hex, const uint8_t* pattern,
          int64_t startOffset, int32_t direction, int64_t expected) {
  std::vector<double> ours, theirs, reads;
  int64_t oursResult = 0, theirsResult = 0, bytes = 0;
  std::vector<Window> windows;
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(
        Seconds([&] { oursResult = CMHEX_FindHexInFileHdl(file, hex, startOffset, direction, nullptr); }));
    theirs.push_back(Seconds(
        [&] { theirsResult = MemmemInFile(file, pattern, 4, startOffset, direction != 0, &windows); }));
    reads.push_back(Seconds([&] { ReadsOnly(file, windows, &bytes); }));
  }
  const double o = Median(ours), t = Median(theirs), r = Median(reads);
  std::printf(
      "%-9s %11lld bytes  CMHEX %7.1f MB/s %8.2f ms | memmem %7.1f MB/s %8.2f ms | ratio %.2f"
      " | reads alone %8.2f ms\n",
      name, static_cast<long long>(bytes), MBps(bytes, o), o * 1e3, MBps(bytes, t), t * 1e3, t / o, r * 1e3);
  if (oursResult != expected || theirsResult != expected) {
    std::printf("  wrong result: CMHEX %lld, memmem %lld, expected %lld\n",
                static_cast<long long>(oursResult), static_cast<long long>(theirsResult),
                static_cast<long long>(expected));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t sizeMiB = argc > 1 ? std::max<int64_t>(std::atoll(argv[1]), 1024) : 1024;
  const int64_t size = sizeMiB << 20;
  const std::string posix = BenchFolder() + "/search_bench_" + std::to_string(getpid()) + ".bin";
  const std::u16string path = PathFromPosix(posix);
  std::printf("file %s, %lld bytes, window %d, median of %d runs\n", posix.c_str(),
              static_cast<long long>(size), CMHEX_WindowSize, kRuns);
  if (!MakeFile(path, size)) {
    std::printf("cannot write the file\n");
    FileDelete(path);
    return 1;
  }
  WarmCache(path);

  const FileHandle file = FileOpenRead(path, kShareRead);
  bool ok = file != kNoFile;
  if (ok) {
    ok &= Case("forward", file, u"FFFEFDFC", kAbsent, 0, 0, -1);
    ok &= Case("eocd", file, u"504B0506", kEocd, size, 1, size - 4);
    ok &= Case("backward", file, u"FFFEFDFC", kAbsent, size, 1, -1);
    FileClose(file);
  }
  FileDelete(path);
  return ok ? 0 : 1;
}
