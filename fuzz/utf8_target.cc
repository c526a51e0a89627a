// CMSTR_IsUTF8Mem against a walk written from the byte rules, and
// CMSTR_NeedsUTF8 against "some code unit from 0x80 on". The file-name
// conversion of the platform on the same bytes: in and out again gives the
// bytes back, well-formed text is itself, and the shown form of the name
// holds no control character and no lone surrogate.
#include <string>

#include "fuzz_support.h"
#include "modules/common_string/common_string.h"
#include "platform/text.h"
#include "targets.h"

namespace fz {

namespace {

int32_t ReferenceIsUtf8(const uint8_t* p, int32_t n) {
  bool multi = false;
  for (int32_t i = 0; i < n;) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int follow;
    if ((b & 0xE0) == 0xC0)
      follow = 1;
    else if ((b & 0xF0) == 0xE0)
      follow = 2;
    else if ((b & 0xF8) == 0xF0)
      follow = 3;
    else if ((b & 0xFC) == 0xF8)
      follow = 4;
    else if ((b & 0xFE) == 0xFC)
      follow = 5;
    else
      return 0;
    for (int k = 1; k <= follow; ++k)
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) return 0;
    multi = true;
    i += follow + 1;
  }
  return multi ? 1 : 0;
}

}  // namespace

int FuzzUtf8(const uint8_t* data, size_t size) {
  const auto n = static_cast<int32_t>(size > 1 << 20 ? 1 << 20 : size);
  // A copy of exactly n bytes, so that a read past the block is caught.
  const std::string block(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  const auto* p = reinterpret_cast<const uint8_t*>(block.data());
  const int32_t got = CMSTR_IsUTF8Mem(p, n);
  const int32_t want = ReferenceIsUtf8(p, n);
  FZ_CHECK(got == want, "CMSTR_IsUTF8Mem(" + Hex(block) + ") = " + std::to_string(got) + ", expected " +
                            std::to_string(want));
  // Every prefix must agree too: the test never looks behind its length.
  if (n > 0) {
    const int32_t cut = n / 2;
    std::string head = block.substr(0, static_cast<size_t>(cut));
    const int32_t gotHead = CMSTR_IsUTF8Mem(reinterpret_cast<const uint8_t*>(head.data()), cut);
    FZ_CHECK(gotHead == ReferenceIsUtf8(reinterpret_cast<const uint8_t*>(head.data()), cut),
             "CMSTR_IsUTF8Mem of the first half of " + Hex(block));
  }

  std::u16string text;
  bool wide = false;
  for (int32_t i = 0; i + 1 < n; i += 2) {
    const char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    text.push_back(c);
    if (c >= 0x80) wide = true;
  }
  const int32_t needs = CMSTR_NeedsUTF8(text);
  FZ_CHECK(needs == (wide ? 1 : 0),
           "CMSTR_NeedsUTF8 of the units " + Hex(block) + " = " + std::to_string(needs));

  const std::u16string name = TextFromNameBytes(block);
  FZ_CHECK(TextToNameBytes(name) == block, "the name " + Hex(block) + " does not come back as its bytes");
  FZ_CHECK(TextFromNameBytes(TextToNameBytes(name)) == name, "the name text of " + Hex(block) + " changes");
  FZ_CHECK(name.find(u'\\') == std::u16string::npos, "a backslash left in the name " + Hex(block));
  const bool plain = block.find('\\') == std::string::npos && block.find("\xEF\x81\x9C") == std::string::npos;
  if (TextIsWellFormedUtf8(block) && plain)
    FZ_CHECK(name == TextFromUtf8(block), "well-formed " + Hex(block) + " is not itself as a name");
  // Well-formed text has no byte of its own in the name, but for a U+F05C;
  // any other holds one.
  FZ_CHECK(TextHasNameEscapes(name) == (!TextIsWellFormedUtf8(block) || !plain),
           "escaped bytes of " + Hex(block) + " miscounted");
  for (const std::u16string& shown : {TextEscapeForDisplay(name), TextEscapeForDisplay(text)}) {
    for (size_t i = 0; i < shown.size(); ++i) {
      const char16_t c = shown[i];
      FZ_CHECK(c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F), "a control shown for " + Hex(block));
      const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
      FZ_CHECK(!low || (i > 0 && shown[i - 1] >= 0xD800 && shown[i - 1] <= 0xDBFF),
               "a lone surrogate shown for " + Hex(block));
      FZ_CHECK(!high || (i + 1 < shown.size() && shown[i + 1] >= 0xDC00 && shown[i + 1] <= 0xDFFF),
               "a lone surrogate shown for " + Hex(block));
      if (high) ++i;
    }
  }
  return 0;
}

}  // namespace fz
