// packer_zip's one little-endian coder: the integers of ZIP records and of
// the journal, read from and written to bytes whatever the host's order.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint64_t ZipLoadLe(const uint8_t* p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = (v << 8) | p[i];
  return v;
}
inline uint16_t ZipLoadLe16(const uint8_t* p) { return static_cast<uint16_t>(ZipLoadLe(p, 2)); }
inline uint32_t ZipLoadLe32(const uint8_t* p) { return static_cast<uint32_t>(ZipLoadLe(p, 4)); }
inline int64_t ZipLoadLe64(const uint8_t* p) { return static_cast<int64_t>(ZipLoadLe(p, 8)); }

inline void ZipStoreLe(uint8_t* p, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void ZipStoreLe16(uint8_t* p, uint16_t v) { ZipStoreLe(p, v, 2); }
inline void ZipStoreLe32(uint8_t* p, uint32_t v) { ZipStoreLe(p, v, 4); }
inline void ZipStoreLe64(uint8_t* p, int64_t v) { ZipStoreLe(p, static_cast<uint64_t>(v), 8); }
