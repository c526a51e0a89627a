// The log call, the threshold table and the line writer.
//
// The module's state lives in function-local statics that are created on
// first use and never destroyed: a caller that logs from another unit's
// static initialiser, or the hang-up watcher thread while the process ends,
// still finds a usable lock, table and file. The start-up object at the end
// of this file runs the start-up sequence before main().
#include "modules/common_log/common_log.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/text.h"

namespace {

// Hash and equality that accept views, so that a lookup builds no string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view text) const { return std::hash<std::u16string_view>{}(text); }
};
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const { return a == b; }
};

constexpr char16_t kDefaultModule[] = u"Default";
constexpr int32_t kStartDefaultLevel = 2;
constexpr size_t kTableSlots = 512;

struct LevelTable {
  std::mutex lock;
  std::unordered_map<std::u16string, int32_t, TextHash, TextEqual> levels;
};

struct Writer {
  // Re-entrant so that a caller already inside the writer (the release on the
  // hang-up thread, a nested log) cannot deadlock itself.
  PlatformLock lock;
  FileHandle file = kNoFile;
  std::u16string path;
  // The folder that takes the place of "<exe folder>\log\" (CMLOG_SetLogFolder).
  bool folderChosen = false;
  std::u16string folder;
  bool originTaken = false;
  int64_t originMs = 0;
  // The date part of the last line and its moment: lines of the same second share it.
  LocalDateTime dateOf{};
  std::u16string dateText;
};

void FillStartTable(LevelTable& table) {
  table.levels.clear();
  table.levels.reserve(kTableSlots);
  table.levels.emplace(kDefaultModule, kStartDefaultLevel);
}

LevelTable& Levels() {
  static LevelTable* const table = [] {
    auto* created = new LevelTable();
    FillStartTable(*created);
    return created;
  }();
  return *table;
}

Writer& TheWriter() {
  static Writer* const writer = new Writer();
  return *writer;
}

// The millisecond figure of a line: 0 for the first line written, then the
// time since it. Called under the writer's lock.
int64_t ElapsedMs(Writer& writer) {
  const int64_t now = ClockMonotonicMs();
  if (!writer.originTaken) {
    writer.originTaken = true;
    writer.originMs = now;
  }
  return now - writer.originMs;
}

}  // namespace

std::u16string _GetLogLevelTag(int32_t level) {
  switch (level) {
    case 0:
      return u"[E] ";
    case 1:
      return u"[W] ";
    case 2:
      return u"[I] ";
    case 3:
      return u"[D] ";
    case 4:
      return u"[T] ";
    default:
      return u"";
  }
}

int32_t _GetLogLevel(std::u16string_view module) {
  LevelTable& table = Levels();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.levels.find(module);
  if (it == table.levels.end()) it = table.levels.find(std::u16string_view(kDefaultModule));
  // "Default" is never removed, so the second lookup always finds it.
  return it->second;
}

void CMLOG_SetLogLevel(int32_t level, std::u16string_view module) {
  LevelTable& table = Levels();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.levels.find(module);
  if (it != table.levels.end())
    it->second = level;
  else
    table.levels.emplace(std::u16string(module), level);
}

void CMLOG_Log(std::u16string_view module, std::u16string_view location, std::u16string_view message,
               int32_t level) {
  if (level > _GetLogLevel(module)) return;
  std::u16string text = _GetLogLevelTag(level);
  text.reserve(text.size() + module.size() + location.size() + message.size() + 6);
  text.append(module).append(u" / ").append(location).append(u" / ").append(message);
  _WriteLogLine(text);
}

void _WriteLogLine(std::u16string_view text) {
  Writer& writer = TheWriter();
  std::lock_guard<PlatformLock> guard(writer.lock);
  if (!FileIsOpen(writer.file)) {
    writer.file = kNoFile;
    writer.path = _BuildLogFilePath();
    // An empty path means no folder could be had for the log: the line is dropped.
    if (!writer.path.empty()) writer.file = FileOpenOwnAppend(writer.path, kShareRead);
    if (writer.file == kNoFile) return;
  }
  // Date first, then the counter, so the figures of a line belong together.
  const LocalDateTime now = ClockLocalNow();
  const int64_t elapsed = ElapsedMs(writer);
  if (writer.dateText.empty() || now.second != writer.dateOf.second || now.minute != writer.dateOf.minute ||
      now.hour != writer.dateOf.hour || now.day != writer.dateOf.day || now.month != writer.dateOf.month ||
      now.year != writer.dateOf.year) {
    writer.dateText = ClockFormatMask(u"%yyyy-%mm-%dd %hh:%ii:%ss # ", now);
    writer.dateOf = now;
  }
  std::u16string line = writer.dateText;
  line.append(TextFromInt(elapsed)).append(u" # ").append(text);
  // Line and line end in one append-mode write: another process logging into
  // the same file can neither overwrite this line nor split it.
  std::string bytes = TextToUtf8(line);
  bytes.append("\r\n");
  (void)FileWrite(writer.file, bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::u16string CMLOG_GetLogFile() {
  Writer& writer = TheWriter();
  std::lock_guard<PlatformLock> guard(writer.lock);
  if (writer.path.empty()) writer.path = _BuildLogFilePath();
  return writer.path;
}

void CMLOG_SetLogFolder(std::u16string_view folder) {
  Writer& writer = TheWriter();
  std::lock_guard<PlatformLock> guard(writer.lock);
  writer.folderChosen = true;
  writer.folder = std::u16string(folder);
  // A path worked out before (CMLOG_GetLogFile) but not opened yet is worked
  // out again for the new folder; an open log stays where it is.
  if (!FileIsOpen(writer.file)) writer.path.clear();
}

bool CMLOG_ChosenLogFolder(std::u16string* folder) {
  Writer& writer = TheWriter();
  std::lock_guard<PlatformLock> guard(writer.lock);
  if (writer.folderChosen) *folder = writer.folder;
  return writer.folderChosen;
}

void CMLOG_ResetModuleForTest() {
  Writer& writer = TheWriter();
  {
    std::lock_guard<PlatformLock> guard(writer.lock);
    if (writer.file != kNoFile) FileClose(writer.file);
    writer.file = kNoFile;
    writer.path.clear();
    writer.folderChosen = false;
    writer.folder.clear();
    writer.originTaken = false;
    writer.originMs = 0;
  }
  {
    LevelTable& table = Levels();
    std::lock_guard<std::mutex> guard(table.lock);
    FillStartTable(table);
  }
  _LoadLogLevels();
}

namespace {

// Start-up before main(): the lock, the empty path and the table with
// "Default" = 2 come into being here (if no earlier caller created them),
// then the INI file's thresholds are applied.
struct StartUp {
  StartUp() {
    (void)TheWriter();
    (void)Levels();
    _LoadLogLevels();
  }
};
const StartUp g_startUp;

}  // namespace
