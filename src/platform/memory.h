// Memory blocks: heap blocks owned by a MemBlock value, zero-filled unless
// asked for uninitialised.
//
// A request for 0 bytes or less yields no block and counts as a failed
// allocation, as does a failed calloc or malloc. A MemBlock frees its block
// when it is destroyed or reset; moving it hands the block over.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

class MemBlock {
 public:
  MemBlock() = default;
  uint8_t* data() const { return block_.get(); }
  int64_t size() const { return size_; }
  explicit operator bool() const { return block_ != nullptr; }
  void reset() {
    block_.reset();
    size_ = 0;
  }

 private:
  friend MemBlock MemAllocate(int64_t size);
  friend MemBlock MemAllocateUninit(int64_t size);
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> block_;
  int64_t size_ = 0;
};

// Zero-filled block of `size` bytes; an empty MemBlock on failure or size <= 0.
MemBlock MemAllocate(int64_t size);
// The same without the zero fill, for buffers whose bytes are always written
// before they are read (a read target, a window): a large zero-filled block
// costs a page fault and a clearing pass per page on every call.
MemBlock MemAllocateUninit(int64_t size);
// The same with its pages mapped at once, for a block that one read fills
// whole (a directory of megabytes): one call instead of a fault per page.
// Where the kernel cannot, the pages fault in as the read writes them.
MemBlock MemAllocateForRead(int64_t size);
