#include "platform/clock.h"
#include "platform/clock_internal.h"

namespace {

void AppendDigits(std::u16string& out, int value, int width) {
  char16_t digits[12];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += u'0';
  while (n > 0) out += digits[--n];
}

bool StartsWith(std::u16string_view text, size_t at, std::u16string_view piece) {
  return text.substr(at, piece.size()) == piece;
}

}  // namespace

std::u16string ClockFormatMask(std::u16string_view mask, const LocalDateTime& when) {
  std::u16string out;
  out.reserve(mask.size() + 8);
  size_t i = 0;
  while (i < mask.size()) {
    if (mask[i] == u'%') {
      if (StartsWith(mask, i, u"%yyyy")) {
        AppendDigits(out, when.year, 4);
        i += 5;
        continue;
      }
      struct Piece {
        const char16_t* token;
        int value;
      };
      const Piece pieces[] = {{u"%mm", when.month},
                              {u"%dd", when.day},
                              {u"%hh", when.hour},
                              {u"%ii", when.minute},
                              {u"%ss", when.second}};
      bool matched = false;
      for (const Piece& piece : pieces) {
        if (StartsWith(mask, i, piece.token)) {
          AppendDigits(out, piece.value, 2);
          i += 3;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += mask[i++];
  }
  return out;
}

LocalDateTime ClockFromParts(const struct tm& parts) {
  LocalDateTime when;
  when.year = parts.tm_year + 1900;
  when.month = parts.tm_mon + 1;
  when.day = parts.tm_mday;
  when.hour = parts.tm_hour;
  when.minute = parts.tm_min;
  when.second = parts.tm_sec;
  return when;
}

struct tm ClockPartsFrom(const LocalDateTime& when) {
  struct tm parts {};
  parts.tm_year = when.year - 1900;
  parts.tm_mon = when.month - 1;
  parts.tm_mday = when.day;
  parts.tm_hour = when.hour;
  parts.tm_min = when.minute;
  parts.tm_sec = when.second;
  parts.tm_isdst = -1;
  return parts;
}
