// The floor under the stream head dump: what a program that does nothing but
// the dump's reading costs, and what it costs when it also deflates.
//
//   heads_bench FOLDER [--deflate]
//
// Lists FOLDER for names ending in ".m2ts" (any letter case, as the dump's
// pattern), then reads the first 12288 bytes of each with one open, one read
// and one close. With --deflate every head is also compressed as the dump
// archive stores it (raw deflate, level 6, 15-bit window) and its CRC-32
// taken, but nothing is written. It prints the files, the bytes read, the
// bytes deflated and its own time; the caller times the whole process.

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kHeadSize = 12288;

bool IsStreamName(const char* name) {
  const size_t n = std::strlen(name);
  return n > 5 && strcasecmp(name + n - 5, ".m2ts") == 0;
}

// One raw deflate stream, reset per head so that each head is compressed on
// its own as a ZIP entry is.
class Deflater {
 public:
  Deflater() : out_(deflateBound(nullptr, kHeadSize) + 64) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool ok() const { return ok_; }

  // Compressed size of the block, or -1.
  long Compress(const unsigned char* data, size_t size) {
    if (deflateReset(&z_) != Z_OK) return -1;
    z_.next_in = const_cast<unsigned char*>(data);
    z_.avail_in = static_cast<uInt>(size);
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return -1;
    return static_cast<long>(z_.total_out);
  }

 private:
  z_stream z_;
  std::vector<unsigned char> out_;
  bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--deflate") != 0) || argc > 3) {
    std::fprintf(stderr, "usage: heads_bench FOLDER [--deflate]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const bool deflating = argc == 3;
  const auto t0 = std::chrono::steady_clock::now();

  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    std::perror(folder.c_str());
    return 1;
  }
  while (const dirent* d = readdir(dir))
    if (IsStreamName(d->d_name)) names.emplace_back(d->d_name);
  closedir(dir);

  Deflater deflater;
  if (deflating && !deflater.ok()) return 1;
  std::vector<unsigned char> head(kHeadSize);
  long long bytesRead = 0, bytesDeflated = 0;
  unsigned long crc = 0;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    const ssize_t n = read(fd, head.data(), kHeadSize);
    close(fd);
    if (n < 0) {
      std::perror(path.c_str());
      return 1;
    }
    bytesRead += n;
    if (deflating) {
      const long packed = deflater.Compress(head.data(), static_cast<size_t>(n));
      if (packed < 0) return 1;
      bytesDeflated += packed;
      crc ^= crc32(0, head.data(), static_cast<uInt>(n));
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("files %zu  bytes read %lld  bytes deflated %lld  crc %08lx  %.2f ms\n", names.size(),
              bytesRead, bytesDeflated, crc, ms);
  return 0;
}
