#include "platform/memory.h"

#include <cstddef>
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
