// Where the log file lies: "<exe folder>\log\" (or the folder an installed
// tool chose) made ready level by level, or the per-user temporary folder;
// the name carries the day and the executable.
//
// Nothing here reports: it runs inside the log writer, which has no channel
// to report on itself.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "modules/common_log/common_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

// An absolute folder on a drive letter, every level followed by a backslash.
constexpr char16_t kLogFolderPattern[] = u"^([a-zA-Z]:\\\\)([^/\\\\:*?\"<>|]+\\\\)*$";

// The walk handles at most this many levels of a folder text.
constexpr int kMaxFolderFields = 255;

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Cuts trailing blanks and separators, which a directory creation must not see.
std::u16string_view TrimForCreate(std::u16string_view path) {
  while (!path.empty() && (path.back() == u' ' || path.back() == u'/' || path.back() == u'\\'))
    path.remove_suffix(1);
  return path;
}

}  // namespace

bool _IsValidLogDirectory(std::u16string_view folder) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // Compiled for every test: the test runs once per path computation. "$"
  // must mean the very end, not also "before a final line feed".
  std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kLogFolderPattern),
                                                           PCRE2_ZERO_TERMINATED, PCRE2_DOLLAR_ENDONLY,
                                                           &errorCode, &errorOffset, nullptr));
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, MatchDataFree> match(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!match) return false;
  const int result = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(folder.data()), folder.size(), 0, 0,
                                 match.get(), nullptr);
  return result >= 0;
}

namespace {

// The walk of the folder preparation: levels created one at a time from the drive down.
int32_t PrepareLevels(std::u16string_view folder) {
  if (DirectoryExists(folder)) return 0;

  std::u16string soFar;
  size_t fieldStart = 0;
  for (int n = 1; n <= kMaxFolderFields; ++n) {
    const size_t fieldEnd = folder.find(u'\\', fieldStart);
    const std::u16string_view field =
        folder.substr(fieldStart, fieldEnd == std::u16string_view::npos ? std::u16string_view::npos
                                                                        : fieldEnd - fieldStart);
    if (field.empty()) return 0;
    if (n == 1) {
      soFar.assign(field);
    } else {
      soFar.append(u"\\").append(field);
    }
    if (!DirectoryExists(soFar)) {
      if (n == 1) return 1;
      if (!DirectoryCreate(TrimForCreate(soFar))) return 2;
    }
    if (fieldEnd == std::u16string_view::npos) return 0;
    fieldStart = fieldEnd + 1;
  }
  // The walk ends before the folder's last level: ready only if it exists
  // after all, so that the caller falls back instead of failing to open.
  return DirectoryExists(folder) ? 0 : 2;
}

}  // namespace

int32_t _PrepareLogDirectory(std::u16string_view folder) {
  if (!_IsValidLogDirectory(folder)) return 3;
  const int32_t result = PrepareLevels(folder);
  if (result != 0) return result;
  // The log folder is a folder of the user's own, not a link to one nor
  // another's folder: a "log" link planted beside the executable would send
  // the log wherever it points. Such a name is taken, as by a plain file.
  if (!DirectoryIsOwn(folder)) return 2;
  // A folder that is there but takes no file would drop every line without a
  // word; it is as good as one that could not be made, and the temporary
  // folder takes over.
  if (!DirectoryTakesFiles(folder)) return 2;
  return 0;
}

std::u16string _BuildLogFilePath() {
  const std::u16string executable = PathExecutable();
  const std::u16string name =
      ClockFormatMask(u"%yyyy-%mm-%dd", ClockLocalNow()) + u"_" + PathFilePartNoExt(executable) + u".txt";
  std::u16string folder;
  if (!CMLOG_ChosenLogFolder(&folder)) folder = PathFolderPart(executable) + u"log\\";
  // The log is only ever a file of the user's own with one name. A link, a
  // second name of another file or a file of someone else's at its name was
  // put there by another hand to send the log elsewhere: the folder counts as
  // not ready, and the log goes to the temporary folder. The writer's open
  // checks the same again on the open file (FileOpenOwnAppend), so a name
  // swapped after this test drops the line rather than following the swap.
  if (_PrepareLogDirectory(folder) != 0 || FileNameIsPlanted(folder + name)) {
    folder = PathTempFolder();
    // No private folder to be had: the line cannot be placed anywhere safe.
    if (folder.empty()) return std::u16string();
  }
  return folder + name;
}
