// Memory blocks: zero-filled heap blocks owned by a MemBlock value.
//
// A request for 0 bytes or less yields no block and counts as a failed
// allocation, as does a failed calloc. A MemBlock frees its block when it is
// destroyed or reset; moving it hands the block over.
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
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> block_;
  int64_t size_ = 0;
};

// Zero-filled block of `size` bytes; an empty MemBlock on failure or size <= 0.
MemBlock MemAllocate(int64_t size);
