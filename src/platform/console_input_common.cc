#include "platform/console_input_internal.h"

#include "platform/console_terminal.h"

std::u16string ConsoleKeyText(char32_t c) {
  if (c == 0) return {};
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  const char32_t v = c - 0x10000;
  return {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
}

ConsoleKey ConsoleReadKeyFromBytes() {
  ConsoleKeyDecoder decoder;
  ConsoleKey key;
  int byte = ConsoleReadByte(0);
  if (byte == kConsoleNoByte) return key;
  if (byte == kConsoleEndOfInput) return ConsoleKey{U'\x1b', kKeyEscape};
  for (;;) {
    switch (decoder.Feed(static_cast<uint8_t>(byte), &key)) {
      case ConsoleKeyDecoder::Result::kKey:
        return key;
      case ConsoleKeyDecoder::Result::kKeyFeedAgain:
        ConsoleUnreadByte(byte);
        return key;
      case ConsoleKeyDecoder::Result::kMore:
        break;
    }
    byte = ConsoleReadByte(kConsoleEscWaitMs);
    if (byte < 0) {
      decoder.Timeout(&key);
      return key;
    }
  }
}
