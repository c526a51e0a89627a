#include "platform/console_screen.h"

#include "platform/console_codes.h"

bool ConsoleFindCursorReport(std::string_view bytes, size_t* begin, size_t* end, int* row, int* column) {
  for (size_t start = bytes.find(kConsoleCsi); start != std::string_view::npos;
       start = bytes.find(kConsoleCsi, start + 1)) {
    size_t i = start + kConsoleCsi.size();
    int numbers[2] = {0, 0};
    bool ok = true;
    for (int part = 0; part < 2 && ok; ++part) {
      const size_t digits = i;
      while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9' && i - digits < 6)
        numbers[part] = numbers[part] * 10 + (bytes[i++] - '0');
      ok = i > digits && i < bytes.size() && bytes[i] == (part == 0 ? ';' : kConsoleFinalCursorReport);
      ++i;
    }
    if (!ok) continue;
    *begin = start;
    *end = i;
    *row = numbers[0];
    *column = numbers[1];
    return true;
  }
  return false;
}
