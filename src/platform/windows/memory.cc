// Memory blocks on Windows: the C library's heap, as is; the heap of the
// system keeps freed blocks for reuse on its own.
#include "platform/memory.h"

#include <cstddef>
#include <cstdint>
#include <limits>

MemBlock MemAllocate(int64_t size) {
  MemBlock block;
  if (size <= 0 || static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max()) return block;
  auto* p = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
  if (p == nullptr) return block;
  block.block_.reset(p);
  block.size_ = size;
  return block;
}

MemBlock MemAllocateUninit(int64_t size) {
  MemBlock block;
  if (size <= 0 || static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max()) return block;
  auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (p == nullptr) return block;
  block.block_.reset(p);
  block.size_ = size;
  return block;
}

// The read fills the pages as it goes; nothing to map ahead here.
MemBlock MemAllocateForRead(int64_t size) { return MemAllocateUninit(size); }
