// The key decoder. The first byte is the wait stride: with s > 0 the escape
// wait passes after every s-th byte of the rest, as when a slow typist's
// bytes arrive one by one; there is always a wait at the end. Checked: no
// byte is fed again more than once, Pending tells exactly whether a key is
// begun, every key's character is 0 or a Unicode scalar value, Enter,
// Backspace and ESC carry their characters, nothing is left begun after the
// last wait, and with a stride of 0 the keys are what ConsoleDecodeKeys gives
// and printable strict UTF-8 comes out as its own characters, one key each.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/console_keys.h"
#include "targets.h"

namespace fz {

namespace {

// The characters of strict UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF); false when the bytes are not that.
bool StrictUtf8(const std::string& bytes, std::u32string* out) {
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    int follow = -1;
    if (b < 0x80)
      follow = 0;
    else if (b >= 0xC2 && b <= 0xDF)
      follow = 1;
    else if (b >= 0xE0 && b <= 0xEF)
      follow = 2;
    else if (b >= 0xF0 && b <= 0xF4)
      follow = 3;
    if (follow < 0 || i + static_cast<size_t>(follow) >= bytes.size()) return false;
    char32_t c = follow == 0 ? b : (b & (0x3F >> follow));
    for (int k = 1; k <= follow; ++k) {
      const auto n = static_cast<uint8_t>(bytes[i + static_cast<size_t>(k)]);
      if ((n & 0xC0) != 0x80) return false;
      c = (c << 6) | (n & 0x3F);
    }
    const char32_t lowest = follow == 1 ? 0x80 : (follow == 2 ? 0x800 : (follow == 3 ? 0x10000 : 0));
    if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    *out += c;
    i += static_cast<size_t>(follow) + 1;
  }
  return true;
}

}  // namespace

int FuzzKeys(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int stride = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size > 4097 ? 4096 : size - 1);
  const std::string what = "stride " + std::to_string(stride) + ", bytes " + Hex(bytes);

  ConsoleKeyDecoder decoder;
  std::vector<ConsoleKey> keys;
  auto check = [&](const ConsoleKey& key) {
    FZ_CHECK(key.ch <= 0x10FFFF && !(key.ch >= 0xD800 && key.ch <= 0xDFFF),
             "character not a scalar: " + what);
    FZ_CHECK(key.code >= 0 && key.code <= kKeyF1 + 11, "code out of range: " + what);
    if (key.code == kKeyEnter) FZ_CHECK(key.ch == U'\r', "Enter without CR: " + what);
    if (key.code == kKeyBackspace) FZ_CHECK(key.ch == U'\b', "Backspace without BS: " + what);
    if (key.code == kKeyEscape) FZ_CHECK(key.ch == 0x1B, "ESC without its character: " + what);
    keys.push_back(key);
  };
  bool fedAgain = false;
  for (size_t i = 0; i < bytes.size();) {
    ConsoleKey key;
    const ConsoleKeyDecoder::Result result = decoder.Feed(static_cast<uint8_t>(bytes[i]), &key);
    FZ_CHECK(decoder.Pending() == (result == ConsoleKeyDecoder::Result::kMore), "Pending disagrees: " + what);
    if (result != ConsoleKeyDecoder::Result::kMore) check(key);
    if (result == ConsoleKeyDecoder::Result::kKeyFeedAgain) {
      FZ_CHECK(!fedAgain, "a byte fed again twice: " + what);
      fedAgain = true;
      continue;
    }
    fedAgain = false;
    ++i;
    if (stride > 0 && i % static_cast<size_t>(stride) == 0 && decoder.Pending()) {
      FZ_CHECK(decoder.Timeout(&key), "a begun key not completed by the wait: " + what);
      check(key);
    }
  }
  ConsoleKey last;
  const bool pending = decoder.Pending();
  FZ_CHECK(decoder.Timeout(&last) == pending, "the last wait disagrees with Pending: " + what);
  if (pending) check(last);
  FZ_CHECK(!decoder.Pending(), "a key left begun after the last wait: " + what);

  if (stride == 0) FZ_CHECK(keys == ConsoleDecodeKeys(bytes), "ConsoleDecodeKeys differs: " + what);

  bool printable = true;
  for (char c : bytes) printable = printable && static_cast<uint8_t>(c) >= 0x20 && c != 0x7F;
  std::u32string text;
  if (stride == 0 && printable && StrictUtf8(bytes, &text)) {
    std::u32string got;
    for (const ConsoleKey& key : keys) got += key.ch;
    FZ_CHECK(got == text, "printable text not decoded as itself, one key per character: " + what);
  }
  return 0;
}

}  // namespace fz
