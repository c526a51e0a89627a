// CMLOG_ParseLogLevelValue against the threshold rule written out again: blanks
// and tabs, a sign, "$" hex, "%" binary or decimal digits, the low 32 bits of
// a 64-bit number, 0 without digits. The input is taken twice: byte by byte
// (as the Latin-1 INI reader hands it over) and as UTF-16 code unit pairs.
#include <string>

#include "fuzz_support.h"
#include "modules/common_log/common_log.h"
#include "targets.h"

namespace fz {

namespace {

int32_t Reference(std::u16string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == u' ' || v[i] == u'\t')) ++i;
  bool minus = false;
  if (i < v.size() && (v[i] == u'+' || v[i] == u'-')) minus = v[i++] == u'-';
  int base = 10;
  if (i < v.size() && v[i] == u'$') {
    base = 16;
    ++i;
  } else if (i < v.size() && v[i] == u'%') {
    base = 2;
    ++i;
  }
  uint64_t n = 0;
  for (; i < v.size(); ++i) {
    const char16_t c = v[i];
    int d = -1;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    if (d < 0 || d >= base) break;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (minus) n = ~n + 1;
  return static_cast<int32_t>(static_cast<uint32_t>(n));
}

void Check(const std::u16string& value) {
  const int32_t got = CMLOG_ParseLogLevelValue(value);
  const int32_t want = Reference(value);
  FZ_CHECK(got == want, "CMLOG_ParseLogLevelValue(\"" + Utf8(value) + "\") = " + std::to_string(got) +
                            ", expected " + std::to_string(want));
}

}  // namespace

int FuzzLogLevel(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::u16string bytes;
  for (size_t i = 0; i < size; ++i) bytes.push_back(data[i]);
  Check(bytes);
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2)
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  Check(units);
  return 0;
}

}  // namespace fz
