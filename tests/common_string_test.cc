// The two UTF-8 tests on entry names: byte structure of a block, and whether
// a text needs UTF-8 at all.

#include "modules/common_string/common_string.h"

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// A result of 1 needs at least one complete multi-byte sequence and no broken byte anywhere. Plain
// ASCII therefore gives 0, and so does C3 A9 80, although it begins with a valid pair. Only the
// shape of lead and continuation bytes counts: the overlong C0 80, the surrogate ED A0 80 and the
// five- and six-byte forms all give 1.
TEST(IsUTF8Mem, ByteStructure) {
  struct Row {
    const char* label;
    std::vector<uint8_t> bytes;
    int32_t expected;
  } rows[] = {
      {"empty block", {}, 0},
      {"plain ASCII", {'a', 'b', 'c', 0x7F, 0x00}, 0},
      {"two-byte e acute", {0xC3, 0xA9}, 1},
      {"ASCII around a sequence", {'x', 0xC3, 0xA9, 'y'}, 1},
      {"three-byte euro sign", {0xE2, 0x82, 0xAC}, 1},
      {"four-byte form", {0xF0, 0x9F, 0x98, 0x80}, 1},
      {"five-byte form", {0xF8, 0x88, 0x80, 0x80, 0x80}, 1},
      {"six-byte form", {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 1},
      {"overlong form", {0xC0, 0x80}, 1},
      {"encoded surrogate", {0xED, 0xA0, 0x80}, 1},
      {"Latin-1 e acute alone", {0xE9}, 0},
      {"Latin-1 e acute before ASCII", {0xE9, 'a', 'b'}, 0},
      {"cut off at the end", {0x41, 0xC3}, 0},
      {"cut off three-byte form", {0xE2, 0x82}, 0},
      {"lone continuation byte", {0x80}, 0},
      {"continuation after a valid sequence", {0xC3, 0xA9, 0x80}, 0},
      {"FE after a valid sequence", {0xC3, 0xA9, 0xFE}, 0},
      {"FF", {0xFF}, 0},
      {"continuation of the wrong form", {0xC3, 0x41}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The length goes in separately, so the 0x00 in the ASCII row belongs to the block and does
    // not end it.
    EXPECT_EQ(row.expected, CMSTR_IsUTF8Mem(row.bytes.data(), static_cast<int32_t>(row.bytes.size())));
  }
}

TEST(IsUTF8Mem, NeverLooksPastTheBlock) {
  // The block is the first byte only; the continuation that follows in memory does not count.
  const uint8_t bytes[] = {0xC3, 0xA9};
  EXPECT_EQ(0, CMSTR_IsUTF8Mem(bytes, 1));
  // With the full length the same bytes give 1, so the 0 above comes from the length alone.
  EXPECT_EQ(1, CMSTR_IsUTF8Mem(bytes, 2));
}

TEST(NeedsUTF8, Texts) {
  struct Row {
    const char* label;
    std::u16string text;
    int32_t expected;
  } rows[] = {
      {"empty", u"", 0},
      {"ASCII", u"00000.m2ts", 0},
      {"DEL is still ASCII", u"a\u007F", 0},
      {"first code point above ASCII", u"\u0080", 1},
      {"accented letter", u"caf\u00E9.txt", 1},
      {"outside the Basic Multilingual Plane", u"\U0001F600", 1},
      {"unpaired surrogate", std::u16string(1, char16_t{0xD800}), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.expected, CMSTR_NeedsUTF8(row.text));
  }
}

}  // namespace
