#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// The modules move data through 10,000,000-byte buffers and search windows,
// several per edit, and the dump's ZIP writer sets up and frees a deflate
// state of some 300 KB per entry. With glibc's defaults every such block is
// a fresh mapping (or a heap top that was just handed back) whose pages fault
// in one by one: more time than the edit itself near the end of a large
// archive, and a third of a dump. So freed blocks stay in the heap for reuse,
// and a large block asks for huge pages where the kernel offers them.
bool TuneHeap() {
  (void)mallopt(M_MMAP_THRESHOLD, 16 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 32 << 20);
  return true;
}

void PreferHugePages(void* block, size_t size) {
  const uintptr_t from = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHugePage - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

MemBlock MemAllocate(int64_t size) {
  static const bool tuned = TuneHeap();
  (void)tuned;
  MemBlock block;
  if (size <= 0 || static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max()) return block;
  auto* p = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
  if (p == nullptr) return block;
  if (static_cast<uint64_t>(size) >= 2 * kHugePage) PreferHugePages(p, static_cast<size_t>(size));
  block.block_.reset(p);
  block.size_ = size;
  return block;
}

MemBlock MemAllocateUninit(int64_t size) {
  static const bool tuned = TuneHeap();
  (void)tuned;
  MemBlock block;
  if (size <= 0 || static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max()) return block;
  auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (p == nullptr) return block;
  if (static_cast<uint64_t>(size) >= 2 * kHugePage) PreferHugePages(p, static_cast<size_t>(size));
  block.block_.reset(p);
  block.size_ = size;
  return block;
}

MemBlock MemAllocateForRead(int64_t size) {
  MemBlock block = MemAllocateUninit(size);
  if (!block) return block;
  constexpr uintptr_t kPage = 4096;
  const auto at = reinterpret_cast<uintptr_t>(block.data());
  const uintptr_t from = (at + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (at + static_cast<uintptr_t>(size)) & ~(kPage - 1);
#ifdef MADV_POPULATE_WRITE
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)to;
#endif
  return block;
}
