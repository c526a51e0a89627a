/*
 * Decodes keyboard bytes with a small state machine. Feed dispatches on the state: Ground handles
 * the first byte of a key, and the other states collect an escape sequence or a UTF-8 character.
 * Finished sequences are rebuilt in a plain form and looked up in kConsoleKeySequences. A begun
 * key ends through Complete, which returns the decoder to the ground state, so the next byte
 * starts afresh. Callers must feed a refused byte again and call Timeout when the bytes stop.
 */
#include "platform/console_keys.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr size_t kMaxParameters = 32;

int CodeOfPrintable(uint8_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + kKeyLetterA;
  if (c >= 'A' && c <= 'Z') return c - 'A' + kKeyLetterA;
  if (c >= '0' && c <= '9') return c - '0' + kKeyDigit0;
  return c == ' ' ? kKeySpace : kKeyNone;
}

// Matches the whole text exactly, so callers must build it just as the table spells it; an unknown
// sequence gives kKeyNone.
int CodeOfSequence(std::string_view plain) {
  for (const ConsoleKeySequence& known : kConsoleKeySequences)
    if (known.bytes == plain) return known.code;
  return kKeyNone;
}

bool IsParameter(uint8_t c) { return c >= 0x30 && c <= 0x3F; }
bool IsIntermediate(uint8_t c) { return c >= 0x20 && c <= 0x2F; }
bool IsFinal(uint8_t c) { return c >= 0x40 && c <= 0x7E; }

}  // namespace

// Resets what one sequence could leave behind for the next. value_ and utf8Lowest_ can stay,
// because Ground sets both before a UTF-8 sequence uses them.
ConsoleKey ConsoleKeyDecoder::Complete(ConsoleKey key) {
  state_ = State::kGround;
  parameters_.clear();
  intermediate_ = false;
  utf8Left_ = 0;
  return key;
}

// The plain form of the CSI sequence just ended: ESC [ n ~ keeps its first
// number, every other final drops its parameters (the modifiers of ESC [ 1 ; 5 D).
ConsoleKey ConsoleKeyDecoder::Sequence(char final) {
  if (intermediate_) return Complete(ConsoleKey{});
  std::string plain(kConsoleCsi);
  if (final == '~') {
    // ESC [ 3 ; 5 ~ has the parameters "3;5"; the leading digits "3" rebuild ESC [ 3 ~, which is
    // Delete (46). The limit of three digits keeps stoi within range, and the trip through int
    // drops leading zeros.
    const size_t digits = parameters_.find_first_not_of("0123456789");
    const std::string number = parameters_.substr(0, digits);
    if (number.empty() || number.size() > 3) return Complete(ConsoleKey{});
    plain += std::to_string(std::stoi(number));
  } else if (!parameters_.empty() && parameters_.find_first_not_of("0123456789;") != std::string::npos) {
    // Private parameters (ESC [ ? ...) are answers of the terminal, not keys.
    return Complete(ConsoleKey{});
  }
  plain += final;
  return Complete(ConsoleKey{0, CodeOfSequence(plain)});
}

ConsoleKeyDecoder::Result ConsoleKeyDecoder::Ground(uint8_t byte, ConsoleKey* key) {
  // The named controls come before the general C0 branch, so 0x0D is Enter and not Ctrl+M. A byte
  // such as 0x03 reaches that branch and gets 65 + 3 - 1 = 67, the code of C.
  if (byte == '\r' || byte == '\n') {
    *key = ConsoleKey{U'\r', kKeyEnter};
  } else if (byte == 0x7F || byte == 0x08) {
    *key = ConsoleKey{U'\b', kKeyBackspace};
  } else if (byte == '\t') {
    *key = ConsoleKey{U'\t', kKeyTab};
  } else if (byte == static_cast<uint8_t>(kConsoleEsc)) {
    state_ = State::kEscape;
    return Result::kMore;
  } else if (byte < 0x20) {
    *key = ConsoleKey{byte, byte >= 1 && byte <= 26 ? kKeyLetterA + byte - 1 : kKeyNone};
  } else if (byte < 0x80) {
    *key = ConsoleKey{byte, CodeOfPrintable(byte)};
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    state_ = State::kUtf8;
    // The lead byte fixes how many bytes follow, the smallest value that length may encode, and
    // its own payload bits. For E2 82 AC: two bytes left, lowest 0x800, value 0x02; then 0x82,
    // then 0x20AC.
    utf8Left_ = byte <= 0xDF ? 1 : (byte <= 0xEF ? 2 : 3);
    utf8Lowest_ = utf8Left_ == 1 ? 0x80 : (utf8Left_ == 2 ? 0x800 : 0x10000);
    value_ = byte & (utf8Left_ == 1 ? 0x1F : (utf8Left_ == 2 ? 0x0F : 0x07));
    return Result::kMore;
  } else {
    // A continuation byte without a lead, C0 and C1 (overlong leads), F5..FF.
    *key = ConsoleKey{kReplacement, kKeyNone};
  }
  return Result::kKey;
}

ConsoleKeyDecoder::Result ConsoleKeyDecoder::Feed(uint8_t byte, ConsoleKey* key) {
  switch (state_) {
    case State::kGround:
      return Ground(byte, key);

    case State::kEscape:
      if (byte == static_cast<uint8_t>(kConsoleCsiIntroducer)) {
        state_ = State::kCsi;
        return Result::kMore;
      }
      if (byte == static_cast<uint8_t>(kConsoleSs3Introducer)) {
        state_ = State::kSs3;
        return Result::kMore;
      }
      // ESC x (Alt+x, or ESC typed before x): ESC, then x as a key of its own.
      *key = Complete(ConsoleKey{U'\x1b', kKeyEscape});
      return Result::kKeyFeedAgain;

    case State::kCsi:
      // '[' also lies in the range of final bytes, so this test must precede IsFinal. After a
      // parameter it does count as a final, and names no key.
      if (byte == static_cast<uint8_t>('[') && parameters_.empty() && !intermediate_) {
        state_ = State::kCsiLinux;
        return Result::kMore;
      }
      if (IsParameter(byte)) {
        // Parameters beyond the cap are dropped but still consumed, so an overlong sequence runs
        // to its final byte instead of spilling into the next keys.
        if (parameters_.size() < kMaxParameters) parameters_ += static_cast<char>(byte);
        return Result::kMore;
      }
      if (IsIntermediate(byte)) {
        intermediate_ = true;
        return Result::kMore;
      }
      if (IsFinal(byte)) {
        *key = Sequence(static_cast<char>(byte));
        return Result::kKey;
      }
      // A broken sequence names no key; the stray byte is the next key.
      *key = Complete(ConsoleKey{});
      return Result::kKeyFeedAgain;

    case State::kCsiLinux:
    case State::kSs3:
      if (IsFinal(byte)) {
        std::string plain(1, kConsoleEsc);
        plain += state_ == State::kSs3 ? std::string(1, kConsoleSs3Introducer) : std::string("[[");
        plain += static_cast<char>(byte);
        *key = Complete(ConsoleKey{0, CodeOfSequence(plain)});
        return Result::kKey;
      }
      *key = Complete(ConsoleKey{});
      return Result::kKeyFeedAgain;

    case State::kUtf8:
      // The interrupting byte may be a key in its own right, so it is refused rather than lost
      // with the broken character.
      if ((byte & 0xC0) != 0x80) {
        *key = Complete(ConsoleKey{kReplacement, kKeyNone});
        return Result::kKeyFeedAgain;
      }
      value_ = (value_ << 6) | (byte & 0x3F);
      if (--utf8Left_ > 0) return Result::kMore;
      // The lowest value catches overlong forms the lead byte lets through: E0 80 80 decodes to 0,
      // below 0x800.
      if (value_ < utf8Lowest_ || value_ > 0x10FFFF || (value_ >= 0xD800 && value_ <= 0xDFFF))
        *key = Complete(ConsoleKey{kReplacement, kKeyNone});
      else
        *key = Complete(ConsoleKey{value_, kKeyNone});
      return Result::kKey;
  }
  return Result::kMore;
}

bool ConsoleKeyDecoder::Timeout(ConsoleKey* key) {
  switch (state_) {
    case State::kGround:
      return false;
    case State::kEscape:
      *key = Complete(ConsoleKey{U'\x1b', kKeyEscape});
      return true;
    case State::kUtf8:
      *key = Complete(ConsoleKey{kReplacement, kKeyNone});
      return true;
    case State::kCsi:
    case State::kCsiLinux:
    case State::kSs3:
      *key = Complete(ConsoleKey{});
      return true;
  }
  return false;
}

std::vector<ConsoleKey> ConsoleDecodeKeys(std::string_view bytes) {
  std::vector<ConsoleKey> keys;
  ConsoleKeyDecoder decoder;
  ConsoleKey key;
  for (size_t i = 0; i < bytes.size();) {
    const ConsoleKeyDecoder::Result result = decoder.Feed(static_cast<uint8_t>(bytes[i]), &key);
    // A refused byte is fed once more and then taken: the refusal left the ground state behind,
    // and Ground refuses no byte, so the loop always advances.
    if (result != ConsoleKeyDecoder::Result::kKeyFeedAgain) ++i;
    if (result != ConsoleKeyDecoder::Result::kMore) keys.push_back(key);
  }
  if (decoder.Timeout(&key)) keys.push_back(key);
  return keys;
}
