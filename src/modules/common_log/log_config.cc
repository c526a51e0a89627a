// Thresholds from the group [LogLevel] of the INI file beside the executable.
//
// A missing or malformed file is never an error: what cannot be read is not
// applied, and nothing is reported.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/common_log/common_log.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace {

constexpr int64_t kIniLimit = 1 << 20;

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 99;
}

}  // namespace

int32_t CMLOG_ParseLogLevelValue(std::u16string_view value) {
  size_t i = 0;
  while (i < value.size() && (value[i] == u' ' || value[i] == u'\t')) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == u'+' || value[i] == u'-')) {
    negative = value[i] == u'-';
    ++i;
  }
  unsigned base = 10;
  if (i < value.size() && value[i] == u'$') {
    base = 16;
    ++i;
  } else if (i < value.size() && value[i] == u'%') {
    base = 2;
    ++i;
  }
  // Unsigned arithmetic wraps modulo 2^64, which keeps the low 32 bits exact
  // however long the digit run is.
  uint64_t number = 0;
  for (; i < value.size(); ++i) {
    const int digit = DigitValue(value[i]);
    if (digit >= static_cast<int>(base)) break;
    number = number * base + static_cast<uint64_t>(digit);
  }
  if (negative) number = 0 - number;
  return static_cast<int32_t>(static_cast<uint32_t>(number & 0xFFFFFFFFu));
}

std::u16string _GetIniFile() {
  const std::u16string executable = PathExecutable();
  return PathFolderPart(executable) + PathFilePartNoExt(executable) + u".ini";
}

void _LoadLogLevels() {
  // A FIFO or a device in the INI file's place is not read (and does not
  // hold the start-up); a file of more than a megabyte is no INI file of ours.
  std::string bytes;
  if (!FileReadWholeRegular(_GetIniFile(), kIniLimit, &bytes)) return;
  // File order: a key given twice ends with its last value.
  for (const IniKey& key : IniParseGroup(bytes, u"LogLevel"))
    CMLOG_SetLogLevel(CMLOG_ParseLogLevelValue(key.value), key.name);
}
