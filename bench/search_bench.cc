// Throughput of the hex pattern search over a large file in the page cache,
// beside glibc memmem doing the same reads of the same 10,000,000-byte
// windows.
//
//   search_bench [size in MB, at least 1024]
//
// The file (default 1 GiB) goes to $TMPDIR, else beside this program, and is
// deleted at the end. Its bytes are pseudo-random but never 06 or FF, so the
// patterns below occur only where they are placed:
//   forward   "FFFEFDFC" from offset 0, absent: every window is searched;
//   eocd      "504B0506" backward from the end, placed in the last 4 bytes:
//             the ZIP module's use, one window;
//   backward  "FFFEFDFC" backward from the end, absent: every window.
// Each case runs 5 times; the median is printed.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/common_hex/common_hex.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/text.h"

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

// The same windows and reads as _FindMemInFile, with memmem inside each
// window; backward, the last occurrence of a window is memmem's last hit.
int64_t MemmemInFile(FileHandle file, const uint8_t* pattern, int32_t m, int64_t startOffset, bool backward,
                     int64_t* bytesRead) {
  const int32_t window = CMHEX_WindowSize;
  const int64_t step = window - m + 1;
  MemBlock buffer = MemAllocate(window);
  const uint8_t* data = buffer.data();
  *bytesRead = 0;
  if (!backward) {
    for (int64_t pos = startOffset;; pos += step) {
      const int64_t n = FileReadAt(file, pos, buffer.data(), window);
      *bytesRead += n;
      const void* hit = memmem(data, static_cast<size_t>(n), pattern, m);
      if (hit != nullptr) return pos + (static_cast<const uint8_t*>(hit) - data);
      if (n != window) return -1;
    }
  }
  int64_t offset = std::max<int64_t>(startOffset - window, 0);
  int64_t request = startOffset - offset;
  for (;;) {
    const int64_t n = FileReadAt(file, offset, buffer.data(), request);
    *bytesRead += n;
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

struct Figure {
  int64_t result = 0;
  int64_t bytes = 0;
  double seconds = 0;
  double MBps() const { return static_cast<double>(bytes) / kMB / seconds; }
};

template <class Search>
Figure Median(Search&& search) {
  std::vector<Figure> runs;
  for (int i = 0; i < kRuns; ++i) {
    Figure f;
    const auto t0 = std::chrono::steady_clock::now();
    f.result = search(&f.bytes);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    runs.push_back(f);
  }
  std::sort(runs.begin(), runs.end(), [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
  return runs[kRuns / 2];
}

bool Case(const char* name, FileHandle file, std::u16string_view hex, const uint8_t* pattern,
          int64_t startOffset, int32_t direction, int64_t expected) {
  Figure ours =
      Median([&](int64_t*) { return CMHEX_FindHexInFileHdl(file, hex, startOffset, direction, nullptr); });
  const Figure theirs = Median(
      [&](int64_t* bytes) { return MemmemInFile(file, pattern, 4, startOffset, direction != 0, bytes); });
  // Both read the same windows; the count is taken on memmem's side.
  ours.bytes = theirs.bytes;
  std::printf(
      "%-9s %12lld bytes read   CMHEX %8.1f MB/s (%7.2f ms)   memmem %8.1f MB/s (%7.2f ms)   ratio %.2f\n",
      name, static_cast<long long>(theirs.bytes), ours.MBps(), ours.seconds * 1e3, theirs.MBps(),
      theirs.seconds * 1e3, theirs.seconds / ours.seconds);
  if (ours.result != expected || theirs.result != expected) {
    std::printf("  wrong result: CMHEX %lld, memmem %lld, expected %lld\n",
                static_cast<long long>(ours.result), static_cast<long long>(theirs.result),
                static_cast<long long>(expected));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t sizeMB = argc > 1 ? std::max<int64_t>(std::atoll(argv[1]), 1024) : 1024;
  const int64_t size = sizeMB << 20;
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
