// common_string: the UTF-8 tests that the ZIP module asks about entry names.

#include "modules/common_string/common_string.h"

namespace {

// Continuation bytes announced by a lead byte; -1 when the byte cannot lead.
int ContinuationCount(uint8_t b) {
  if ((b & 0xE0) == 0xC0) return 1;
  if ((b & 0xF0) == 0xE0) return 2;
  if ((b & 0xF8) == 0xF0) return 3;
  if ((b & 0xFC) == 0xF8) return 4;
  if ((b & 0xFE) == 0xFC) return 5;
  return -1;
}

}  // namespace

int32_t CMSTR_IsUTF8Mem(const uint8_t* memory, int32_t length) {
  if (memory == nullptr) return 0;
  bool multiByteSeen = false;
  int32_t i = 0;
  while (i < length) {
    const uint8_t lead = memory[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const int count = ContinuationCount(lead);
    // A sequence cut off by the end of the block is not UTF-8; the byte after
    // the block is never looked at.
    if (count < 0 || count >= length - i) return 0;
    for (int k = 1; k <= count; ++k)
      if ((memory[i + k] & 0xC0) != 0x80) return 0;
    multiByteSeen = true;
    i += count + 1;
  }
  return multiByteSeen ? 1 : 0;
}

int32_t CMSTR_NeedsUTF8(std::u16string_view text) {
  // The UTF-8 form is longer than the UTF-16 form exactly when a code unit is
  // U+0080 or above: such a unit takes two or three bytes, a surrogate pair
  // four bytes for two units, ASCII one byte for one unit.
  for (const char16_t unit : text)
    if (unit >= 0x80) return 1;
  return 0;
}
