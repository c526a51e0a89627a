// The key decoder: bytes from the keyboard in, key events out.
//
// Pure: it does no I/O and keeps no time. The reader feeds it one byte at a
// time; while a sequence is begun (Pending), the reader waits up to
// kConsoleEscWaitMs for the next byte and, when none comes (or the input has
// ended), tells the decoder so with Timeout. That is how a lone ESC is told
// from the start of a sequence. The keys and sequences it knows are listed in
// console_codes.h.
//
// A byte that cannot continue the begun sequence (the x of ESC x, the stray
// control byte inside ESC [ 1 ...) completes that sequence without being
// taken: the reader must feed it again, as the first byte of the next key.
//
// One decoder per byte stream; not thread-safe.
//
// Shared by both builds. On Windows the console delivers key events itself;
// the decoder takes only the bytes of a standard input that is no console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console_codes.h"

// A decoded key: its character (0 when it has none) and its virtual-key code.
// A sequence that names no key gives {0, 0}, as no key at all does.
struct ConsoleKey {
  char32_t ch = 0;
  int code = kKeyNone;
  bool operator==(const ConsoleKey&) const = default;
};

class ConsoleKeyDecoder {
 public:
  enum class Result {
    kMore,          // the byte was taken; the key is not complete yet
    kKey,           // the byte was taken and completed *key
    kKeyFeedAgain,  // *key was completed by the bytes before; this byte was not taken
  };

  Result Feed(uint8_t byte, ConsoleKey* key);
  // No further byte within the wait: completes the begun sequence (a lone
  // ESC, or a truncated sequence). False when nothing was begun.
  bool Timeout(ConsoleKey* key);
  bool Pending() const { return state_ != State::kGround; }

 private:
  enum class State { kGround, kEscape, kCsi, kCsiLinux, kSs3, kUtf8 };

  Result Ground(uint8_t byte, ConsoleKey* key);
  ConsoleKey Complete(ConsoleKey key);
  ConsoleKey Sequence(char final);

  State state_ = State::kGround;
  std::string parameters_;  // of ESC [ ...; capped, the keys need only a few
  bool intermediate_ = false;
  char32_t value_ = 0;  // of a UTF-8 sequence
  int utf8Left_ = 0;
  char32_t utf8Lowest_ = 0;
};

// Decodes a whole byte text as typed in one go, with the wait at its end.
std::vector<ConsoleKey> ConsoleDecodeKeys(std::string_view bytes);
