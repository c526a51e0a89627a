// The commands of tessaloom-zip, each a thin layer over packer_zip, and the
// table main dispatches from.
#include "tessaloom_zip/commands.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/packer_zip/packer_zip.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/listing.h"
#include "platform/output.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "platform/tree.h"

namespace {

// ------------------------------------------------------------------ texts

// Command-line paths are POSIX paths; relative ones are taken from the working folder.
// The working folder is looked up once: nothing here changes it, and a
// command that names thousands of files would otherwise ask for it for each.
// The path's bytes are taken as UTF-8 both ways (u8string): a narrow
// string would go through the ANSI code page on Windows, one way only.
std::u16string WinPath(const std::string& posix) {
  std::filesystem::path p(std::u8string(posix.begin(), posix.end()));
  if (p.is_relative()) {
    static const std::filesystem::path working = [] {
      std::error_code ec;
      return std::filesystem::current_path(ec);
    }();
    p = working / p;
  }
  const std::u8string normal = p.lexically_normal().u8string();
  return PathFromPosix(std::string(normal.begin(), normal.end()));
}

// A name as one line shows it: tab, line feed, carriage return and backslash
// as \t \n \r \\, every other control character (C0, DEL, C1) and every byte
// that is not UTF-8 as the console's escapes show them (\x1B, \u009B, \xE9).
// In a command-line path U+F05C stands for a backslash of the name.
std::string EscapedText(std::u16string_view text, bool backslashStandIn) {
  std::u16string shown;
  // The first character not shown yet. The loop runs one step past the end so that the tail behind
  // the last backslash is shown too: for the three characters a\b, i = 1 shows "a" and a doubled
  // backslash, and i = 3 shows "b".
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool backslash =
        i < text.size() && (text[i] == u'\\' || (backslashStandIn && text[i] == char16_t{0xF05C}));
    if (i < text.size() && !backslash) continue;
    // Only runs without a backslash are passed on. The escapes that come back hold backslashes of
    // their own, and those must not be doubled.
    shown += TextEscapeForDisplay(text.substr(start, i - start));
    if (backslash) shown += u"\\\\";
    start = i + 1;
  }
  return TextToUtf8(shown);
}
// The argument type picks the overload. Entry names come as UTF-16 and keep U+F05C as an ordinary
// character; command-line paths come as bytes, where that character stands for a backslash.
// Converting a path before the call would therefore change how it is shown.
std::string Escaped(const std::u16string& name) { return EscapedText(name, false); }
std::string Escaped(const std::string& path) { return EscapedText(TextFromNameBytes(path), true); }

// An entry name from the bytes of an argument, one to one: UTF-8 is read as
// such, and a byte that is not UTF-8 becomes the name escape that the module
// stores as that byte (ZIP_EntryNameMatches). A backslash stays a backslash.
std::u16string NameOfArg(std::string_view bytes) {
  std::u16string name = TextFromNameBytes(bytes);
  for (char16_t& ch : name)
    if (ch == char16_t{0xF05C}) ch = u'\\';
  return name;
}

std::string Two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string DateText(int32_t date, bool seconds = true) {
  if (date == -1) return seconds ? "-" : "----------------";
  const ZipDateParts p = ZIP_DateParts(date);
  return std::to_string(p.year) + "-" + Two(p.month) + "-" + Two(p.day) + " " + Two(p.hour) + ":" +
         Two(p.minute) + (seconds ? ":" + Two(p.second) : "");
}

// The reason of a module failure: its words when it gave some, then the
// status text and code.
std::string StatusReason(int32_t status, const std::u16string& words = u"") {
  const std::string code = TextToUtf8(_ZIP_GetStatusText(status)) + " (" + std::to_string(status) + ")";
  if (!words.empty()) return TextToUtf8(words) + " (" + code + ")";
  // The cause the module noted since the call began: what stood in the way,
  // the file it concerns and the system's words.
  const ZipFailure failure = ZIP_LastFailure();
  if (failure.empty()) return code;
  const std::string file = failure.File.empty() ? "" : Escaped(PathToPosix(failure.File));
  if (failure.EditWaits) {
    const std::string archive = Escaped(PathToPosix(failure.Archive));
    return "an interrupted edit waits in " + file + "; run `tessaloom-zip recover " + archive +
           "` with write access (" + code + ")";
  }
  return TextToUtf8(failure.What) + (file.empty() ? "" : ": " + file) +
         (failure.System.empty() ? "" : ": " + failure.System) + " (" + code + ")";
}

// Only the subject is escaped here; what and reason go out as they are given. That is why callers
// that build a phrase around a name, such as "removing " or "extracting ", escape the name first.
// The subject must come unescaped, or its backslashes would be doubled.
void Error(const ZipToolContext& c, const std::string& subject, const std::string& what,
           const std::string& reason) {
  std::fprintf(c.err, "tessaloom-zip: %s: %s: %s\n", Escaped(subject).c_str(), what.c_str(), reason.c_str());
}

// ------------------------------------------------------------------ dates

enum class DateParse { kOk, kNotADate, kOutOfRange };

// "YYYY-MM-DD hh:mm:ss" local time. Entry dates are DOS dates (from
// 1980-01-01) held as the module's date values (up to 2038-01-19 03:14:07).
DateParse ParseDate(const std::string& text, int32_t* date) {
  int y, mo, d, h, mi, s;
  char tail;
  if (text.size() != 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
    return DateParse::kNotADate;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
    return DateParse::kNotADate;
  if (y < 1980) return DateParse::kOutOfRange;
  *date = ZIP_MakeDate(y, mo, d, h, mi, s);
  if (*date == -1) return y >= 2038 ? DateParse::kOutOfRange : DateParse::kNotADate;
  return DateParse::kOk;
}

// The --date option, or -1 when not given; false after a usage line.
bool DateOption(ZipToolContext& c, int32_t* date) {
  *date = -1;
  if (!c.Has(kOptDate)) return true;
  // Failures are left in c.usage and not printed here; the commands that call this answer false
  // with kExitUsage before they touch the archive.
  switch (ParseDate(c.date, date)) {
    case DateParse::kOk:
      return true;
    case DateParse::kNotADate:
      c.usage = "not a date (YYYY-MM-DD hh:mm:ss): " + c.date;
      return false;
    case DateParse::kOutOfRange:
      c.usage = "date out of range (1980-01-01 00:00:00 to 2038-01-19 03:14:07): " + c.date;
      return false;
  }
  return false;
}

// A file's modification time as an entry date; DOS dates begin in 1980.
int32_t EntryDateOf(int64_t seconds) {
  const LocalDateTime t = ClockLocalFromTime(seconds);
  if (t.year < 1980) return ZIP_MakeDate(1980, 1, 1, 0, 0, 0);
  const int32_t date = ZIP_MakeDate(t.year, t.month, t.day, t.hour, t.minute, t.second);
  return date == -1 ? ZIP_MakeDate(2038, 1, 19, 3, 14, 6) : date;
}

// An entry date as the moment a file's time takes; -1 for none.
int64_t SecondsOf(int32_t date) {
  if (date == -1) return -1;
  // The entries of an archive mostly share a few dates, often one; the C
  // library's mktime looks at the zone's file again on every call, which
  // costs more than writing a small file. The last answer is kept.
  thread_local int32_t lastDate = -1;
  thread_local int64_t lastSeconds = -1;
  if (date == lastDate) return lastSeconds;
  const ZipDateParts p = ZIP_DateParts(date);
  lastSeconds = ClockTimeFromLocal(LocalDateTime{p.year, p.month, p.day, p.hour, p.minute, p.second});
  lastDate = date;
  return lastSeconds;
}

// ------------------------------------------------------------------ archives

// The archive can be opened (for writing too, when asked); otherwise its
// failure is reported in the system's words.
bool Openable(const ZipToolContext& c, const std::string& arg, const std::string& what, bool writing) {
  // This is a probe for a good message and no lock: the handle is closed again before the return,
  // and Remove, Copy, Touch and Test take their ZipHold afterwards. Folders are sorted out first
  // because a POSIX system lets a folder be opened for reading.
  const std::u16string win = WinPath(arg);
  if (FilePathKind(win) == kKindDirectory) {
    Error(c, arg, what, "Is a directory");
    return false;
  }
  const FileHandle h = writing ? FileOpenExistingReadWrite(win, kShareRead) : FileOpenRead(win, kShareRead);
  if (!FileIsOpen(h)) {
    Error(c, arg, what, FileLastErrorText());
    return false;
  }
  FileClose(h);
  return true;
}

bool LoadEntries(const ZipToolContext& c, const std::string& arg, const std::string& what,
                 std::vector<ZipEntry>* entries) {
  ZIP_ClearLastFailure();
  const int32_t status = ZIP_ReadEntries(WinPath(arg), entries);
  if (status == ZIP_OK) return true;
  Error(c, arg, what, StatusReason(status));
  return false;
}

// The entries a name denotes: the exact ones, or with -i every one that
// matches without regard to case. A name that denotes no entry, or (with -i)
// several different ones, is reported; false then.
// `patterns`: whether a name that holds a wildcard or a quote is read as a
// pattern (the commands that take many entries); the others take names only.
bool Resolve(const ZipToolContext& c, const std::string& arg, const std::vector<ZipEntry>& entries,
             const std::string& wanted, std::vector<size_t>* found, bool patterns = true) {
  const std::u16string name = NameOfArg(wanted);
  const int32_t exact = c.Has(kOptIgnoreCase) ? 0 : 1;
  found->clear();
  // An entry whose stored bytes are the argument's is the one it names; an
  // 8-bit name and its UTF-8 twin read alike.
  if (exact)
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].NameBytes == wanted) found->push_back(i);
  // Otherwise a name with a wildcard or a quote is a pattern (as unzip reads
  // it), which may denote any number of entries.
  if (found->empty() && patterns && ZIP_NameIsPattern(wanted)) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (ZIP_EntryNamePatternMatches(entries[i], wanted, exact)) found->push_back(i);
    if (found->empty()) Error(c, arg, wanted, "no entry matches");
    return !found->empty();
  }
  if (found->empty())
    for (size_t i = 0; i < entries.size(); ++i)
      if (ZIP_EntryNameMatches(entries[i], name, exact)) found->push_back(i);
  if (found->empty()) {
    Error(c, arg, wanted, "no such entry" + std::string(exact ? " (names are exact; -i ignores case)" : ""));
    return false;
  }
  if (!exact) {
    std::vector<std::u16string> names;
    for (size_t i : *found)
      if (std::find(names.begin(), names.end(), entries[i].Filename) == names.end())
        names.push_back(entries[i].Filename);
    if (names.size() > 1) {
      Error(c, arg, wanted,
            std::to_string(names.size()) + " entries match without regard to case; name one exactly:");
      for (const auto& n : names) std::fprintf(c.err, "  %s\n", Escaped(n).c_str());
      return false;
    }
  }
  return true;
}

// With -i, whether a name that an edit replaces by matches several different
// entries of the archive (reported); an archive that cannot be read is left
// to the edit to report.
bool Ambiguous(const ZipToolContext& c, const std::string& arg, const std::u16string& name) {
  if (!c.Has(kOptIgnoreCase) || FilePathKind(WinPath(arg)) != kKindRegular) return false;
  std::vector<ZipEntry> entries;
  if (ZIP_ReadEntries(WinPath(arg), &entries) != ZIP_OK) return false;
  std::vector<size_t> found;
  for (size_t i = 0; i < entries.size(); ++i)
    if (ZIP_EntryNameMatches(entries[i], name, 0)) found.push_back(i);
  return found.size() > 1 && !Resolve(c, arg, entries, TextToNameBytes(name), &found, false);
}

// The one entry a name denotes (the first of equal names); nullptr after a message.
const ZipEntry* ResolveOne(const ZipToolContext& c, const std::string& arg,
                           const std::vector<ZipEntry>& entries, const std::string& wanted) {
  std::vector<size_t> found;
  if (!Resolve(c, arg, entries, wanted, &found, false)) return nullptr;
  return &entries[found.front()];
}

// One line per phase of a long call, rewritten in place as its percentage
// grows: an addition's compression (counted in files when there are many,
// else in the bytes of its sources when they are many), then the bytes an
// edit moves (when they are many).
void ProgressHook(const ZipProgress& progress, void* context) {
  auto* p = static_cast<ZipToolProgress*>(context);
  const bool compressing = progress.FilesTotal > 0;
  const bool inFiles = compressing && progress.FilesTotal >= kZipToolProgressFilesFrom;
  if (p->terminal == nullptr || (!inFiles && progress.Total <= kZipToolProgressFrom)) return;
  const int64_t done = inFiles ? progress.FilesDone : progress.Done;
  const int64_t total = inFiles ? progress.FilesTotal : progress.Total;
  const int percent = static_cast<int>(done * 100 / total);
  // Another phase, or the next edit of the same command.
  if (compressing != p->compressing || percent < p->lastPercent) p->lastPercent = -1;
  p->compressing = compressing;
  if (percent == p->lastPercent) return;
  p->lastPercent = percent;
  const std::string archive = Escaped(p->archive);
  if (inFiles) {
    std::fprintf(p->terminal, "\rtessaloom-zip: %s: %3d%% of %lld files compressed", archive.c_str(), percent,
                 static_cast<long long>(total));
  } else {
    std::fprintf(p->terminal, "\rtessaloom-zip: %s: %3d%% of %lld MB %s", archive.c_str(), percent,
                 static_cast<long long>(total >> 20), compressing ? "compressed" : "moved");
  }
  if (done >= total) std::fputs("\n", p->terminal);
  std::fflush(p->terminal);
}

// The progress line of the edits of one command, on standard error when it is a terminal.
class ProgressShown {
 public:
  ProgressShown(ZipToolContext& c, const std::string& archive) {
    c.progress.archive = archive;
    c.progress.lastPercent = -1;
    c.progress.compressing = false;
    if (c.progress.terminal) ZIP_SetProgressHook(&ProgressHook, &c.progress);
  }
  ~ProgressShown() { ZIP_SetProgressHook(nullptr, nullptr); }
  ProgressShown(const ProgressShown&) = delete;
  ProgressShown& operator=(const ProgressShown&) = delete;
};

// ------------------------------------------------------------------ list, check, test

// A compression method as unzip -v names it.
std::string MethodName(uint16_t method) {
  switch (method) {
    case 0:
      return "Stored";
    case 8:
      return "Defl:N";
    case 9:
      return "Def64";
    case 12:
      return "BZip2";
    case 14:
      return "LZMA";
    case 93:
      return "Zstd";
    default:
      return "Unk:" + std::to_string(method);
  }
}

// How much smaller the data is than its size, in whole percent (0 when empty).
int Saved(int64_t compressed, int64_t size) {
  if (size <= 0 || compressed >= size) return 0;
  return static_cast<int>((size - compressed) * 100 / size);
}

// Whether -x leaves the entry out: a pattern behind it is its stored name or
// matches it. A pattern that matches nothing is no failure (as with unzip).
bool Excluded(const ZipToolContext& c, const ZipEntry& e) {
  const int32_t exact = c.Has(kOptIgnoreCase) ? 0 : 1;
  for (const std::string& x : c.exclude)
    if ((exact && e.NameBytes == x) || ZIP_EntryNamePatternMatches(e, x, exact)) return true;
  return false;
}

// The entries a command works on: every one, or those the names denote, in
// directory order, less those that -x leaves out.
bool Select(const ZipToolContext& c, const std::string& arg, const std::vector<ZipEntry>& entries,
            const std::vector<std::string>& names, std::vector<const ZipEntry*>* chosen, bool* missing) {
  chosen->clear();
  *missing = false;
  std::vector<bool> taken(entries.size(), names.empty());
  for (const std::string& n : names) {
    std::vector<size_t> found;
    if (!Resolve(c, arg, entries, n, &found)) {
      *missing = true;
      continue;
    }
    for (size_t i : found) taken[i] = true;
  }
  for (size_t i = 0; i < entries.size(); ++i)
    if (taken[i] && !Excluded(c, entries[i])) chosen->push_back(&entries[i]);
  return true;
}

// Hands the entries a command works on to `each`, in directory order: with
// no names after the archive every entry but those -x leaves out, as the
// walk of the directory hands them over, so that no list of them is held
// whatever their number; else those Select finds (*missing: a name denoted
// none). `each` returns false to stop. False when the entries could not be
// read, said as "ARCHIVE: what: reason" (after `beforeError`, when given).
bool ForEachChosen(const ZipToolContext& c, const std::string& what,
                   const std::function<bool(const ZipEntry&)>& each, bool* missing,
                   const std::function<void()>& beforeError = nullptr) {
  const std::string& arg = c.args[0];
  *missing = false;
  if (c.args.size() > 1) {
    std::vector<ZipEntry> entries;
    if (!LoadEntries(c, arg, what, &entries)) return false;
    std::vector<const ZipEntry*> chosen;
    Select(c, arg, entries, {c.args.begin() + 1, c.args.end()}, &chosen, missing);
    for (const ZipEntry* e : chosen)
      if (!each(*e)) break;
    return true;
  }
  bool stopped = false;
  ZIP_ClearLastFailure();
  const int32_t status = ZIP_ForEachEntry(WinPath(arg), [&](const ZipEntry& e) {
    if (Excluded(c, e)) return ZIP_OK;
    stopped = !each(e);
    return stopped ? ZIP_ERR_WRITE_FILE : ZIP_OK;
  });
  if (status == ZIP_OK || stopped) return true;
  if (beforeError) beforeError();
  Error(c, arg, what, StatusReason(status));
  return false;
}

int List(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  if (!Openable(c, arg, "cannot list", false)) return kExitFailed;
  const bool quiet = c.Has(kOptQuiet), verbose = c.Has(kOptVerbose), longForm = !verbose && c.Has(kOptLong);
  // The lines go out in blocks as the entries come, so that a listing of
  // any number of entries holds one block of text.
  std::string text;
  const auto put = [&](bool all) {
    if (all || text.size() >= (size_t{64} << 10)) {
      std::fwrite(text.data(), 1, text.size(), c.out);
      text.clear();
    }
  };
  char line[192];
  int64_t total = 0, compressed = 0;
  size_t count = 0;
  if (verbose) {
    text += "    Length  Method        Size  Cmpr  Date       Time   CRC-32    Name\n";
    text += "----------  ------  ----------  ----  ---------- -----  --------  ----\n";
  } else if (longForm && !quiet) {
    text += "    Length  Date       Time   Name\n";
    text += "----------  ---------- -----  ----\n";
  }
  const auto emit = [&](const ZipEntry& e) {
    ++count;
    total += e.UncomprSize;
    compressed += e.ComprSize;
    if (verbose) {
      std::snprintf(line, sizeof line, "%10lld  %-6s  %10lld  %3d%%  %s  %s  ", static_cast<long long>(e.UncomprSize),
                    MethodName(e.Method).c_str(), static_cast<long long>(e.ComprSize),
                    Saved(e.ComprSize, e.UncomprSize), DateText(e.FileDateTime, false).c_str(),
                    TextToUtf8(TextHex(e.CRC32, 8)).c_str());
      text += line + Escaped(e.Filename) + "\n";
    } else if (longForm) {
      std::snprintf(line, sizeof line, "%10lld  %s  ", static_cast<long long>(e.UncomprSize),
                    DateText(e.FileDateTime, false).c_str());
      text += line + Escaped(e.Filename) + "\n";
    } else if (quiet) {
      text += Escaped(e.Filename) + "\n";
    } else {
      text += std::to_string(e.EntryNumber) + "\t" + Escaped(e.Filename) + "\t" +
              std::to_string(e.ComprSize) + "\t" + std::to_string(e.UncomprSize) + "\t" +
              DateText(e.FileDateTime) + "\t" + TextToUtf8(TextHex(e.CRC32, 8)) + "\n";
    }
    put(false);
  };
  bool missing = false;
  // What was listed before a fault of the directory stays listed.
  if (!ForEachChosen(
          c, "cannot list",
          [&](const ZipEntry& e) {
            emit(e);
            return true;
          },
          &missing,
          [&] {
            if (count > 0) put(true);
          }))
    return kExitFailed;
  if (verbose) {
    std::snprintf(line, sizeof line,
                  "----------          ----------  ----                              -------\n"
                  "%10lld          %10lld  %3d%%                              %zu %s\n",
                  static_cast<long long>(total), static_cast<long long>(compressed), Saved(compressed, total),
                  count, count == 1 ? "file" : "files");
    text += line;
  } else if (longForm && !quiet) {
    std::snprintf(line, sizeof line,
                  "----------                     -------\n%10lld                     %zu %s\n",
                  static_cast<long long>(total), count, count == 1 ? "file" : "files");
    text += line;
  }
  put(true);
  return missing ? kExitFailed : kExitOk;
}

int Check(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  if (!Openable(c, arg, "cannot check", false)) return kExitFailed;
  ZipModeArgs args;
  const int32_t exact = c.Has(kOptIgnoreCase) ? 0 : 1;
  std::u16string entry = c.args.size() > 1 ? NameOfArg(c.args[1]) : u"";
  // The module takes a backslash for a '/'; an entry whose stored name holds
  // the backslash asked for is named by its bytes instead.
  if (entry.find(u'\\') != std::u16string::npos) {
    std::vector<ZipEntry> entries;
    if (ZIP_ReadEntries(WinPath(arg), &entries) == ZIP_OK)
      for (const ZipEntry& e : entries)
        if (ZIP_EntryNameMatches(e, entry, exact)) {
          entry = ZIP_EntryKey(e);
          break;
        }
  }
  ZIP_ClearLastFailure();
  int32_t status = c.args.size() > 1
                       ? _ZIP_Common(WinPath(arg), PKZIP_Mode_CheckEntry, entry, exact, args, kNoFile)
                       : _ZIP_Common(WinPath(arg), PKZIP_Mode_CheckArchive, u"", 0, args, kNoFile);
  // ZIP64 records and archives of 2 GiB and more are the 64-bit check's;
  // the modes refuse them without a look at the entries.
  if (status == ZIP_ERR_ZIP64 || (status == ZIP_ERR_INVALID && FileSizeQuery(WinPath(arg)) > ZIP_MAX_ARCHIVE_SIZE)) {
    ZIP_ClearLastFailure();
    status = ZIP_CheckArchive64(WinPath(arg), c.args.size() > 1 ? entry : u"", exact);
  }
  if (status != ZIP_OK) {
    Error(c, arg, c.args.size() > 1 ? "checking " + Escaped(c.args[1]) : "check failed",
          StatusReason(status));
    return kExitFailed;
  }
  if (!c.Has(kOptQuiet)) std::fprintf(c.out, "%s\n", TextToUtf8(_ZIP_GetStatusText(status)).c_str());
  return kExitOk;
}

int Test(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  if (!Openable(c, arg, "cannot test", false)) return kExitFailed;
  const std::u16string archive = WinPath(arg);
  // One shared hold for the whole test: no edit changes the archive between entries.
  ZipHold hold;
  ZIP_ClearLastFailure();
  const int32_t held = hold.Take(archive, false);
  if (held != ZIP_OK) {
    Error(c, arg, "cannot test", StatusReason(held));
    return kExitFailed;
  }
  size_t tested = 0, bad = 0;
  const auto report = [&](const ZipEntry& e, int32_t status, const std::u16string& why) {
    ++tested;
    if (status == ZIP_OK) {
      if (c.Has(kOptVerbose)) std::fprintf(c.out, "    testing: %s   OK\n", Escaped(e.Filename).c_str());
      return;
    }
    ++bad;
    Error(c, arg, Escaped(e.Filename), StatusReason(status, why));
  };
  ZipEntryReader reader;
  ZIP_ClearLastFailure();
  const int32_t opened = reader.Open(archive);
  if (opened != ZIP_OK) {
    Error(c, arg, "cannot test", StatusReason(opened));
    return kExitFailed;
  }
  bool missing = false;
  const bool read = ForEachChosen(
      c, "cannot test",
      [&](const ZipEntry& e) {
        std::u16string why;
        ZIP_ClearLastFailure();
        report(e, reader.Read(e, ZipDataSink(), &why), why);
        return true;
      },
      &missing);
  if (!read) return kExitFailed;
  if (!c.Has(kOptQuiet))
    std::fprintf(c.out, "%s: %zu %s tested, %s\n", Escaped(arg).c_str(), tested,
                 tested == 1 ? "entry" : "entries",
                 bad == 0 ? "no errors" : (std::to_string(bad) + " bad").c_str());
  return bad > 0 || missing ? kExitFailed : kExitOk;
}

// ------------------------------------------------------------------ extract

// Why an entry name may not be written below a folder, or "" when it may.
std::string UnsafeName(const std::u16string& name) {
  // The order matters: front() needs a name that is not empty. ExtractInto prints the returned
  // words behind "refused: ", and Collect compares them with the text for the '..' part, so that
  // text must not be changed here alone.
  if (name.empty()) return "empty name";
  if (name.front() == u'/') return "absolute name";
  if (name.find(u'\\') != std::u16string::npos) return "name holds a backslash";
  if (name.size() >= 2 && name[1] == u':') return "name holds a drive letter";
  // Whole parts are compared, not substrings: "a/../b" and "a/.." are refused, while "a..b" and
  // "..x" pass. Each round ends at the next '/' or at the end of the name.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find(u'/', start);
    if (end == std::u16string::npos) end = name.size();
    if (name.compare(start, end - start, u"..") == 0) return "name holds a '..' part";
    start = end + 1;
  }
  return "";
}

// The name without empty and "." parts, '/'-separated.
std::u16string Cleaned(const std::u16string& name) {
  // Example: "a//./b/" becomes "a/b". The closing '/' is lost, so a caller that must tell folders
  // from files looks at the original name. A '..' part is kept as it is, which is why ExtractInto
  // asks UnsafeName first.
  std::u16string out, part;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == u'/') {
      if (!part.empty() && part != u".") out += (out.empty() ? u"" : u"/") + part;
      part.clear();
    } else {
      part += name[i];
    }
  }
  return out;
}

// The permission bits a file extracted from the entry gets, as unzip gives
// them: those of an entry made on Unix (host 3, the upper 16 bits of the
// external attributes; file type regular, or none given), as they stand (no
// umask), without set-user-ID, set-group-ID and sticky unless -K asks for
// them; -1 (0666 less the umask) for entries of other hosts, entries without
// Unix bits, and links and devices (which are written as regular files).
int64_t ModeOf(const ZipToolContext& c, const ZipEntry& e, bool folder = false) {
  constexpr uint32_t kTypeMask = 0170000, kRegular = 0100000, kFolder = 0040000;
  const uint32_t unixBits = e.ExternalAttributes >> 16;
  const uint32_t type = unixBits & kTypeMask;
  if ((e.VersionMadeBy >> 8) != 3 || unixBits == 0 || (type != (folder ? kFolder : kRegular) && type != 0))
    return -1;
  return unixBits & (c.Has(kOptKeepSpecial) ? 07777u : 0777u);
}

// The moment an extracted file is dated: the local header's extended, NTFS
// or old Unix timestamp, else the DOS date and time as local time; -1: none.
int64_t ModifiedOf(const ZipEntry& e, const std::string& localExtra) {
  const int64_t modified = ZIP_ExtraFieldModified(localExtra);
  return modified >= 0 ? modified : SecondsOf(e.FileDateTime);
}

// A folder entry's bits and date, given once the files below it are written
// (which would change its date, and which bits such as 0555 would keep out),
// deepest first, as unzip does. Only metadata: a crash before it leaves the
// folders with their default bits and date, the files in them whole.
struct FolderDone {
  std::u16string relative;
  std::string shown;
  int64_t mode;
  int64_t modified;
};

// What unzip says of an entry it writes.
std::string Verb(const ZipEntry& e) { return e.Method == 0 ? " extracting: " : "  inflating: "; }

// Streams one entry into an open output (in blocks of up to
// ZIP_READER_BLOCK bytes, one write each); its local extra field into *extra.
int32_t WriteEntry(ZipEntryReader& reader, const ZipEntry& e, FileOutput& out, std::u16string* why,
                   std::string* extra) {
  ZIP_ClearLastFailure();
  const int32_t status = reader.Read(
      e, [&](const uint8_t* data, size_t size) { return out.Write(data, size) == FileOutput::kOk; }, why, extra);
  if (status != ZIP_OK) {
    if (status == ZIP_ERR_WRITE_FILE && !out.ErrorText().empty()) *why = TextFromUtf8(out.ErrorText());
    return status;
  }
  return ZIP_OK;
}

// -p: the data of every chosen entry to standard output, one after the
// other, and nothing else there.
int ExtractToStdout(ZipToolContext& c, const std::u16string& archive) {
  const std::string& arg = c.args[0];
  bool failed = false, closed = false;
  ZipEntryReader reader;
  reader.Open(archive);  // a failure is each read's
  const auto one = [&](const ZipEntry& e) {
    if (!e.Filename.empty() && e.Filename.back() == u'/') return;
    std::u16string why;
    ZIP_ClearLastFailure();
    const int32_t status = reader.Read(
        e, [&](const uint8_t* data, size_t size) { return std::fwrite(data, 1, size, c.out) == size; }, &why);
    if (status != ZIP_OK || std::fflush(c.out) != 0) {
      Error(c, arg, "extracting " + Escaped(e.Filename),
            status == ZIP_OK || status == ZIP_ERR_WRITE_FILE ? "standard output could not be written"
                                                             : StatusReason(status, why));
      // Standard output that takes nothing more takes no further entry either.
      closed = status == ZIP_OK || status == ZIP_ERR_WRITE_FILE;
      failed = true;
    }
  };
  bool missing = false;
  if (!ForEachChosen(
          c, "cannot extract",
          [&](const ZipEntry& e) {
            one(e);
            return !closed;
          },
          &missing))
    failed = true;
  failed = failed || missing;
  return failed ? kExitFailed : kExitOk;
}

// --to FILE: the one entry named, into FILE.
int ExtractToFile(ZipToolContext& c, const std::u16string& archive, const FileIdentity& self) {
  const std::string& arg = c.args[0];
  std::vector<ZipEntry> entries;
  if (!LoadEntries(c, arg, "cannot extract", &entries)) return kExitFailed;
  std::vector<const ZipEntry*> chosen;
  bool missing = false;
  Select(c, arg, entries, {c.args[1]}, &chosen, &missing);
  if (missing) return kExitFailed;
  if (chosen.empty()) {
    Error(c, arg, c.args[1], "every entry it names is left out (-x)");
    return kExitFailed;
  }
  // Equal names are one name: the first of them, as elsewhere.
  for (const ZipEntry* e : chosen)
    if (e->NameBytes != chosen.front()->NameBytes) {
      Error(c, arg, c.args[1], std::to_string(chosen.size()) + " entries match; --to writes one");
      return kExitFailed;
    }
  const ZipEntry* e = chosen.front();
  const std::string& target = c.to;
  FileOutput out;
  const int64_t mode = ModeOf(c, *e);
  if (mode >= 0) out.SetMode(static_cast<uint32_t>(mode));
  const int opened = out.Open(WinPath(target), c.Has(kOptOverwrite), self);
  if (opened == FileOutput::kSameFile) {
    Error(c, target, "not written", "it is the archive being read");
    return kExitFailed;
  }
  if (opened == FileOutput::kExists) {
    if (c.Has(kOptNever)) return kExitOk;
    Error(c, target, "kept", "the file exists (-o replaces it)");
    return kExitFailed;
  }
  if (opened != FileOutput::kOk) {
    Error(c, target, "cannot write", out.ErrorText());
    return kExitFailed;
  }
  std::u16string why;
  std::string extra;
  ZipEntryReader reader;
  reader.Open(archive);  // a failure is the read's
  const int32_t status = WriteEntry(reader, *e, out, &why, &extra);
  if (status != ZIP_OK) {
    Error(c, status == ZIP_ERR_WRITE_FILE ? target : arg, "extracting " + Escaped(e->Filename),
          status == ZIP_ERR_WRITE_FILE ? TextToUtf8(why) : StatusReason(status, why));
    return kExitFailed;
  }
  const int committed = out.Commit(ModifiedOf(*e, extra));
  if (committed == FileOutput::kExists && c.Has(kOptNever)) return kExitOk;
  if (committed != FileOutput::kOk) {
    Error(c, target, committed == FileOutput::kExists ? "kept" : "cannot write",
          committed == FileOutput::kExists ? "the file exists (-o replaces it)" : out.ErrorText());
    return kExitFailed;
  }
  if (c.Has(kOptVerbose)) std::fprintf(c.out, "%s%s\n", Verb(*e).c_str(), Escaped(target).c_str());
  return kExitOk;
}

// The chosen entries below the folder of -d, or the working folder.
int ExtractInto(ZipToolContext& c, const std::u16string& archive, const FileIdentity& self) {
  const std::string& arg = c.args[0];
  bool failed = false;
  const bool below = c.Has(kOptDir);
  const std::u16string root = WinPath(below ? c.dir : ".");
  const bool verbose = c.Has(kOptVerbose);
  std::vector<FolderDone> folders;
  ZipEntryReader reader;
  reader.Open(archive);  // a failure is each read's
  FileOutputRoots kept;  // the folder is looked up once, not for each file
  const auto one = [&](const ZipEntry& e) {
    const std::string shown = Escaped(e.Filename);
    const std::string unsafe = UnsafeName(e.Filename);
    if (!unsafe.empty()) {
      Error(c, arg, shown, "refused: " + unsafe);
      failed = true;
      return;
    }
    std::u16string relative = Cleaned(e.Filename);
    if (relative.empty()) return;
    const bool folder = e.Filename.back() == u'/';
    if (c.Has(kOptJunkPaths)) {
      // Only the last part of the name; folders are not made.
      if (folder) return;
      relative = relative.substr(relative.rfind(u'/') + 1);
    }
    const std::string target = (below ? c.dir + "/" : "") + TextToUtf8(relative);
    if (folder) {
      std::string why;
      if (!FileMakeFolderBelow(root, relative, &why)) {
        Error(c, target, "cannot make the folder", why);
        failed = true;
      } else {
        // Its local header for the timestamps of its extra field (a folder
        // whose header cannot be read is dated by its DOS time).
        std::u16string unused;
        std::string extra;
        if (ZIP_ReadEntryData(archive, e, ZipDataSink(), &unused, &extra) != ZIP_OK) extra.clear();
        folders.push_back({relative, target, ModeOf(c, e, true), ModifiedOf(e, extra)});
        if (verbose) std::fprintf(c.out, "   creating: %s/\n", Escaped(target).c_str());
      }
      return;
    }
    FileOutput out;
    const int64_t mode = ModeOf(c, e);
    if (mode >= 0) out.SetMode(static_cast<uint32_t>(mode));
    const int opened = out.OpenBelow(root, relative, c.Has(kOptOverwrite), self);
    if (opened == FileOutput::kExists) {
      if (!c.Has(kOptNever)) {
        Error(c, target, "kept", "the file exists (-o replaces it)");
        failed = true;
      }
      return;
    }
    if (opened == FileOutput::kSameFile) {
      Error(c, target, "not written", "it is the archive being read");
      failed = true;
      return;
    }
    if (opened != FileOutput::kOk) {
      Error(c, target, "cannot write", out.ErrorText());
      failed = true;
      return;
    }
    std::u16string why;
    std::string extra;
    const int32_t status = WriteEntry(reader, e, out, &why, &extra);
    if (status != ZIP_OK) {
      Error(c, status == ZIP_ERR_WRITE_FILE ? target : arg, "extracting " + shown,
            status == ZIP_ERR_WRITE_FILE ? TextToUtf8(why) : StatusReason(status, why));
      failed = true;
      return;
    }
    // The file takes its name complete, with its date and bits: a reader
    // finds the old file (or none) or the new one whole (platform/output.h);
    // a crash before leaves a hidden ".<name>.tlz-XXXXXX" beside it. The
    // archive is only read: no journal state (journal_format.h) is involved.
    const int committed = out.Commit(ModifiedOf(e, extra));
    if (committed == FileOutput::kExists) {
      if (!c.Has(kOptNever)) {
        Error(c, target, "kept", "the file exists (-o replaces it)");
        failed = true;
      }
    } else if (committed != FileOutput::kOk) {
      Error(c, target, "cannot write", out.ErrorText());
      failed = true;
    } else if (verbose) {
      std::fprintf(c.out, "%s%s\n", Verb(e).c_str(), Escaped(target).c_str());
    }
  };
  bool missing = false;
  if (!ForEachChosen(
          c, "cannot extract",
          [&](const ZipEntry& e) {
            one(e);
            return true;
          },
          &missing))
    failed = true;
  failed = failed || missing;
  std::sort(folders.begin(), folders.end(),
            [](const FolderDone& a, const FolderDone& b) { return a.relative > b.relative; });
  for (const FolderDone& f : folders) {
    std::string why;
    if (!FileSetFolderBelow(root, f.relative, f.mode, f.modified, &why)) {
      Error(c, f.shown, "cannot finish the folder", why);
      failed = true;
    }
  }
  return failed ? kExitFailed : kExitOk;
}

int Extract(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  if (c.Has(kOptOverwrite) && c.Has(kOptNever)) {
    c.usage = "-o and -n exclude each other";
    return kExitUsage;
  }
  const int outputs = c.Has(kOptDir) + c.Has(kOptPipe) + c.Has(kOptTo);
  if (outputs > 1) {
    c.usage = "-d, -p and --to exclude each other";
    return kExitUsage;
  }
  if (c.Has(kOptTo) && c.args.size() != 2) {
    c.usage = "extract --to FILE takes ARCHIVE ENTRY";
    return kExitUsage;
  }
  if (c.Has(kOptJunkPaths) && (c.Has(kOptPipe) || c.Has(kOptTo))) {
    c.usage = "-j belongs to extracting into a folder, not to -p or --to";
    return kExitUsage;
  }
  const std::u16string archive = WinPath(arg);
  ScopedFile probe(FileOpenRead(archive, kShareRead));
  FileIdentity self;
  if (FilePathKind(archive) == kKindDirectory) {
    Error(c, arg, "cannot extract", "Is a directory");
    return kExitFailed;
  }
  if (!FileIsOpen(probe.get()) || !FileGetIdentity(probe.get(), &self)) {
    Error(c, arg, "cannot extract", FileLastErrorText());
    return kExitFailed;
  }
  // One shared hold from finding the entries to reading the last one's data.
  ZipHold hold;
  ZIP_ClearLastFailure();
  const int32_t held = hold.Take(archive, false);
  if (held != ZIP_OK) {
    Error(c, arg, "cannot extract", StatusReason(held));
    return kExitFailed;
  }
  if (c.Has(kOptPipe)) return ExtractToStdout(c, archive);
  if (c.Has(kOptTo)) return ExtractToFile(c, archive, self);
  return ExtractInto(c, archive, self);
}

// ------------------------------------------------------------------ edits

int Remove(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  if (!Openable(c, arg, "cannot remove", true)) return kExitFailed;
  const std::u16string archive = WinPath(arg);
  EndSignalHold signals;
  ZipHold hold;
  ZIP_ClearLastFailure();
  int32_t status = hold.Take(archive, true);
  if (status != ZIP_OK) {
    Error(c, arg, "cannot remove", StatusReason(status));
    return kExitFailed;
  }
  ZIP_SweepLeftovers(archive);
  ProgressShown progress(c, arg);
  // Exact names of plain ASCII (no backslash, which names a '/') name the
  // entries that store exactly their bytes, whatever the flags: those are
  // matched in the raw directory, no other name decoded. A name that no
  // entry stores so, or any other name, is resolved below by its text, with
  // that path's messages.
  const bool verbose = c.Has(kOptVerbose);
  if (!c.Has(kOptIgnoreCase) && !c.Has(kOptExclude)) {
    std::vector<std::string> bytes;
    bool plain = true;
    for (size_t i = 1; i < c.args.size() && plain; ++i) {
      for (const char ch : c.args[i]) plain = plain && ch >= 0x20 && ch < 0x7F && ch != '\\';
      if (std::find(bytes.begin(), bytes.end(), c.args[i]) == bytes.end()) bytes.push_back(c.args[i]);
    }
    bool planned = false;
    if (plain) {
      status = ZIP_RemoveEntriesByBytes64(archive, bytes, &planned);
      if (planned && status == ZIP_OK) {
        if (verbose)
          for (const auto& n : bytes) std::fprintf(c.out, "deleting: %s\n", Escaped(NameOfArg(n)).c_str());
        return kExitOk;
      }
      if (planned) {
        std::string what = "removing";
        for (const auto& n : bytes) what += " " + Escaped(NameOfArg(n));
        Error(c, arg, what, StatusReason(status));
        return kExitFailed;
      }
      ZIP_ClearLastFailure();
    }
  }
  // Every name is resolved before anything is written: one that denotes no
  // entry leaves the archive as it was. All entries of a name go, in one edit.
  std::vector<ZipEntry> entries;
  if (!LoadEntries(c, arg, "cannot remove", &entries)) return kExitFailed;
  bool failed = false;
  std::vector<std::u16string> names;
  for (size_t i = 1; i < c.args.size(); ++i) {
    std::vector<size_t> found;
    if (!Resolve(c, arg, entries, c.args[i], &found)) {
      failed = true;
      continue;
    }
    // A plain name denotes one name (every entry of it); a pattern each
    // name it matches. -x keeps a name whose entry it matches.
    const bool pattern = ZIP_NameIsPattern(c.args[i]);
    for (size_t k = 0; k < (pattern ? found.size() : 1); ++k) {
      const ZipEntry& e = entries[found[k]];
      if (Excluded(c, e)) continue;
      const std::u16string name = ZIP_EntryKey(e);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  if (failed) return kExitFailed;
  if (names.empty()) {
    Error(c, arg, "nothing removed", "-x leaves out every entry named");
    return kExitFailed;
  }
  ZIP_ClearLastFailure();
  status = ZIP_RemoveEntries64(archive, names, 1);
  if (status != ZIP_OK) {
    std::string what = "removing";
    for (const auto& n : names) what += " " + Escaped(n);
    Error(c, arg, what, StatusReason(status));
    return kExitFailed;
  }
  if (verbose)
    for (const auto& n : names) std::fprintf(c.out, "deleting: %s\n", Escaped(n).c_str());
  return kExitOk;
}

// An entry name from a path as given (its folders separated by '/' as the
// platform has them, platform/process.h): no leading '/' or "./", '/' between parts.
std::string EntryNameOf(const std::string& path) {
  std::string name = ProcessPathAsEntryName(path);
  for (;;) {
    if (!name.empty() && name.front() == '/') {
      name.erase(0, 1);
    } else if (name.rfind("./", 0) == 0) {
      name.erase(0, 2);
    } else {
      break;
    }
  }
  std::string out;
  for (char ch : name)
    if (!(ch == '/' && !out.empty() && out.back() == '/')) out += ch;
  return out;
}

// What an argument, or a name below a folder, becomes.
enum class AdditionKind { kStdin, kFile, kFolder, kLink };

struct Addition {
  std::string path;  // as given or found ("-": standard input)
  std::string name;  // entry name
  AdditionKind kind = AdditionKind::kFile;
  int64_t size = -1;     // as the walk saw it; -1: not known
  int64_t modified = 0;  // modification time as the walk saw it (seconds since 1970, UTC)
  uint32_t mode = 0;     // kFolder, kLink: permission bits
  std::string target;    // kLink: the link's text
  int folder = -1;       // kFile: the walk's folder it is in; -1: an argument, opened by its path
  std::u16string leaf;   // kFile: its name in that folder, or the argument's path (Windows form)
};

// The files that the arguments name: files themselves, and with -r the
// folder entries and the files below folders, in sorted order. Refusals
// are reported here.
//
// Every name below a folder is looked at and opened from the folder's held
// handle (platform/tree.h), never by its path, so that a folder swapped for
// a link while the walk goes on cannot lead it elsewhere. Symbolic links
// are followed (as zip does) unless -y stores them as links; a link to a
// folder that the walk is inside of (device and inode of the folders held
// above it) would never end and is passed over with a warning. A plain
// regular file is taken as the folder's listing saw it; its open checks it
// again, when its data is read, from the same folder opened anew the same
// way and known by its identity (AddWalk::Open).
class AddWalk {
 public:
  explicit AddWalk(const ZipToolContext& c) : c_(c), follow_(!c.Has(kOptSymlinks)) {}

  // One argument; false after a refusal was reported (the walk goes on).
  bool Collect(const std::string& path) {
    if (path == "-") {
      Addition a;
      a.path = path;
      a.name = c_.Has(kOptName) ? c_.name : "-";
      a.kind = AdditionKind::kStdin;
      additions.push_back(std::move(a));
      return true;
    }
    // An empty argument names nothing (not the working folder).
    if (path.empty()) {
      Error(c_, path, "cannot add", "No such file or directory");
      return false;
    }
    const std::u16string win = WinPath(path);
    FileInfo info;
    ScopedFile opened(FileOpenBelow(kNoFile, win, follow_, &info));
    if (!FileIsOpen(opened.get())) return Refused(path, info);
    const std::string named = c_.Has(kOptName) ? c_.name : EntryNameOf(path);
    switch (info.kind) {
      case kKindRegular: {
        if (!NameOk(path, named)) return false;
        Addition a = FileOf(path, named, info);
        a.leaf = win;
        additions.push_back(std::move(a));
        return true;
      }
      case kKindLink:
        return TakeLink(path, named, opened.get(), info);
      case kKindDirectory: {
        if (!c_.Has(kOptRecursive)) {
          Error(c_, path, "cannot add", "it is a folder (-r adds the files below it)");
          return false;
        }
        WalkFolder top;
        top.name = win;
        if (!FileGetIdentity(opened.get(), &top.identity)) {
          Error(c_, path, "cannot add", FileLastErrorText());
          return false;
        }
        folders.push_back(top);
        // The folder "." of a path such as "." or "./" has no name of its own.
        std::string name = EntryNameOf(path);
        if (!name.empty() && name != "." && name.back() != '/') name += '/';
        if (name == "./") name.clear();
        if (!name.empty() && !TakeFolder(path, name, info)) return false;
        std::vector<FileIdentity> above{top.identity};
        const std::string base = path.back() == '/' ? path : path + "/";
        return Walk(static_cast<int>(folders.size()) - 1, opened.get(), base, &above);
      }
      default:
        return Refused(path, info);
    }
  }

  // The file of a kFile addition open for reading at its start, taken again
  // from the folder it was found in; `info` from the open file. kNoFile
  // after `why` was set.
  FileHandle Open(const Addition& a, FileInfo* info, std::string* why) {
    FileHandle folder = kNoFile;
    if (a.folder >= 0) {
      folder = HeldFolder(a.folder, why);
      if (folder == kNoFile) return kNoFile;
    }
    ScopedFile file(FileOpenBelow(folder, a.leaf, follow_, info));
    if (!FileIsOpen(file.get())) {
      *why = RefusalOf(*info);
      return kNoFile;
    }
    if (info->kind != kKindRegular) {
      *why = info->kind == kKindDirectory ? "it became a folder" : "not a regular file or folder";
      return kNoFile;
    }
    return file.release();
  }

  std::vector<Addition> additions;

 private:
  // A folder the walk went through, known by its identity.
  struct WalkFolder {
    int parent = -1;      // -1: an argument
    std::u16string name;  // its name in the parent, or the argument's path (Windows form)
    FileIdentity identity;
  };

  static bool Same(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
  }

  static std::string RefusalOf(const FileInfo& info) {
    switch (info.kind) {
      case kKindFifo:
      case kKindSocket:
      case kKindDevice:
      case kKindOther:
        return "not a regular file or folder";
      case kKindLink:
        return "a symbolic link, not a regular file or folder";
      default:
        return FileLastErrorText();
    }
  }

  bool Refused(const std::string& path, const FileInfo& info) {
    Error(c_, path, "cannot add", RefusalOf(info));
    return false;
  }

  bool NameOk(const std::string& path, const std::string& name) {
    if (name.empty()) {
      Error(c_, path, "cannot add", "no entry name (use --name)");
      return false;
    }
    if (UnsafeName(NameOfArg(name)) == "name holds a '..' part") {
      Error(c_, path, "cannot add", "the entry name would hold a '..' part (use --name)");
      return false;
    }
    return true;
  }

  static Addition FileOf(const std::string& path, const std::string& name, const FileInfo& info) {
    Addition a;
    a.path = path;
    a.name = name;
    a.kind = AdditionKind::kFile;
    a.size = info.size;
    a.modified = info.modifiedSeconds;
    return a;
  }

  bool TakeFolder(const std::string& path, const std::string& name, const FileInfo& info) {
    if (c_.Has(kOptNoDirEntries)) return true;
    if (!NameOk(path, name)) return false;
    Addition a;
    a.path = path;
    a.name = name;
    a.kind = AdditionKind::kFolder;
    a.size = 0;
    a.modified = info.modifiedSeconds;
    a.mode = info.mode;
    additions.push_back(std::move(a));
    return true;
  }

  // A link opened as itself: its text becomes the entry's data.
  bool TakeLink(const std::string& path, const std::string& name, FileHandle link, const FileInfo& info) {
    if (!NameOk(path, name)) return false;
    Addition a;
    a.path = path;
    a.name = name;
    a.kind = AdditionKind::kLink;
    if (!FileReadLink(link, &a.target)) {
      Error(c_, path, "cannot add", FileLastErrorText());
      return false;
    }
    a.size = static_cast<int64_t>(a.target.size());
    a.modified = info.modifiedSeconds;
    a.mode = info.mode;
    additions.push_back(std::move(a));
    return true;
  }

  bool Walk(int index, FileHandle folder, const std::string& base, std::vector<FileIdentity>* above) {
    std::vector<TreeChild> children;
    if (!FolderReadChildren(folder, &children)) {
      Error(c_, base, "cannot add", FileLastErrorText());
      return false;
    }
    bool ok = true;
    for (const TreeChild& child : children) {
      // The child's name as its bytes, so that the path names it again.
      const std::string path = base + TextToNameBytes(child.name);
      const std::string name = EntryNameOf(path);
      const FileKind kind = child.info.kind;
      if (kind == kKindRegular) {
        if (!NameOk(path, name)) {
          ok = false;
          continue;
        }
        Addition a = FileOf(path, name, child.info);
        a.folder = index;
        a.leaf = child.name;
        additions.push_back(std::move(a));
        continue;
      }
      if (kind == kKindMissing) {
        Error(c_, path, "cannot add", "it went while its folder was read");
        ok = false;
        continue;
      }
      if (kind != kKindDirectory && kind != kKindLink) {
        Error(c_, path, "cannot add", "not a regular file or folder");
        ok = false;
        continue;
      }
      FileInfo info;
      ScopedFile opened(FileOpenBelow(folder, child.name, follow_, &info));
      if (!FileIsOpen(opened.get())) {
        ok = Refused(path, info) && ok;
        continue;
      }
      if (info.kind == kKindLink) {
        ok = TakeLink(path, name, opened.get(), info) && ok;
        continue;
      }
      if (info.kind == kKindRegular) {
        // A link followed to a file: opened again from this folder when it is read.
        if (!NameOk(path, name)) {
          ok = false;
          continue;
        }
        Addition a = FileOf(path, name, info);
        a.folder = index;
        a.leaf = child.name;
        additions.push_back(std::move(a));
        continue;
      }
      WalkFolder sub;
      sub.parent = index;
      sub.name = child.name;
      if (!FileGetIdentity(opened.get(), &sub.identity)) {
        Error(c_, path, "cannot add", FileLastErrorText());
        ok = false;
        continue;
      }
      if (std::any_of(above->begin(), above->end(),
                      [&](const FileIdentity& f) { return Same(f, sub.identity); })) {
        Error(c_, path, "skipped", "a link to a folder it is in (a loop)");
        continue;
      }
      folders.push_back(sub);
      if (!TakeFolder(path, name + "/", info)) {
        ok = false;
        continue;
      }
      above->push_back(sub.identity);
      ok = Walk(static_cast<int>(folders.size()) - 1, opened.get(), path + "/", above) && ok;
      above->pop_back();
    }
    return ok;
  }

  // The walk's folder `index`, open: from the folders already held for the
  // file before (the walk's order is depth first, so they are a path from
  // an argument), the rest opened one name at a time and each checked to be
  // the folder the walk saw. kNoFile after `why` was set.
  FileHandle HeldFolder(int index, std::string* why) {
    std::vector<int> chain;
    for (int i = index; i >= 0; i = folders[i].parent) chain.push_back(i);
    std::reverse(chain.begin(), chain.end());
    size_t keep = 0;
    while (keep < held_.size() && keep < chain.size() && held_[keep].first == chain[keep]) ++keep;
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(keep), held_.end());
    for (size_t k = keep; k < chain.size(); ++k) {
      const WalkFolder& f = folders[chain[k]];
      const FileHandle parent = k == 0 ? kNoFile : held_.back().second.get();
      FileInfo info;
      ScopedFile opened(FileOpenBelow(parent, f.name, follow_, &info));
      FileIdentity id;
      if (!FileIsOpen(opened.get()) || info.kind != kKindDirectory || !FileGetIdentity(opened.get(), &id) ||
          !Same(id, f.identity)) {
        *why = "its folder changed while the files were added";
        held_.clear();
        return kNoFile;
      }
      held_.emplace_back(chain[k], std::move(opened));
    }
    return held_.back().second.get();
  }

  const ZipToolContext& c_;
  const bool follow_;
  std::vector<WalkFolder> folders;
  std::vector<std::pair<int, ScopedFile>> held_;  // folders open for the files' opens, outermost first
};

// Standard input, read whole before the edit begins (it may be stopped while it is read).
bool ReadStdin(const ZipToolContext& c, std::string* data) {
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
    try {
      data->append(chunk, got);
    } catch (const std::exception&) {
      Error(c, "-", "cannot add", "standard input does not fit in memory");
      return false;
    }
  }
  if (std::ferror(stdin)) {
    Error(c, "-", "cannot add", "standard input could not be read");
    return false;
  }
  return true;
}

// A memory block of 0 bytes means "take the file" to the module, so an
// empty standard input becomes an empty file of our own in the private
// folder, removed when the addition ends.
class EmptyStdinFile {
 public:
  ~EmptyStdinFile() {
    if (!path_.empty()) FileDelete(path_);
  }
  const std::u16string* Make() {
    const std::u16string folder = PathTempFolder();
    const FileHandle h =
        folder.empty() ? kNoFile : FileCreateUnique(folder + u"tessaloom-zip-stdin-", 0600, &path_);
    if (!FileIsOpen(h)) return nullptr;
    FileClose(h);
    return &path_;
  }

 private:
  std::u16string path_;
};

// With -u or -f, whether the archive's entry is older than what would
// replace it, compared as zip compares: with the entry's extended timestamp
// (UT) when it has one, else with its DOS date, which holds even seconds
// only, so the file's time is taken to the even second below first, as an
// addition stores it (a file added once is then not newer than its entry).
bool NewerThanEntry(const Addition& a, const ZipEntry& e) {
  if (a.kind == AdditionKind::kStdin) return true;
  if (e.HasUnixTime) return a.modified > e.UnixTime;
  if (e.FileDateTime == -1) return true;
  const int32_t date = EntryDateOf(a.modified);
  return (date - date % 2) > e.FileDateTime;
}

// The entries that -u and -f compare with, found by name without a pass
// over all of them for every file: the first entry whose stored bytes are
// the name's, or whose name reads as the name (as ZIP_EntryNameMatches),
// whichever comes first. A name holding name escapes or a backslash is
// looked for the long way.
class EntryIndex {
 public:
  EntryIndex(const std::vector<ZipEntry>& entries, int32_t exact) : entries_(entries), exact_(exact) {
    // From the back, so that the first entry of a name is the one kept.
    for (size_t i = entries.size(); i-- > 0;) {
      bytes_[entries[i].NameBytes] = i;
      names_[Key(entries[i].Filename)] = i;
    }
  }
  const ZipEntry* Find(const std::string& bytes, const std::u16string& name) const {
    size_t best = entries_.size();
    if (const auto it = bytes_.find(bytes); it != bytes_.end()) best = it->second;
    if (TextHasNameEscapes(name) || name.find(u'\\') != std::u16string::npos) {
      for (size_t i = 0; i < best; ++i)
        if (ZIP_EntryNameMatches(entries_[i], name, exact_)) best = i;
    } else if (const auto it = names_.find(Key(name));
               it != names_.end() && it->second < best &&
               ZIP_EntryNameMatches(entries_[it->second], name, exact_)) {
      best = it->second;
    }
    return best < entries_.size() ? &entries_[best] : nullptr;
  }

 private:
  std::u16string Key(const std::u16string& name) const { return exact_ ? name : TextToLower(name); }
  const std::vector<ZipEntry>& entries_;
  const int32_t exact_;
  std::unordered_map<std::string, size_t> bytes_;
  std::unordered_map<std::u16string, size_t> names_;
};

int Add(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  if (c.Has(kOptName) && c.args.size() != 2) {
    c.usage = "--name takes a single FILE";
    return kExitUsage;
  }
  if (c.Has(kOptUpdate) && c.Has(kOptFreshen)) {
    c.usage = "--update and --freshen exclude each other";
    return kExitUsage;
  }
  int32_t date = -1;
  if (!DateOption(c, &date)) return kExitUsage;
  const std::u16string archive = WinPath(arg);
  if (FilePathKind(archive) == kKindDirectory) {
    Error(c, arg, "cannot add to it", "Is a directory");
    return kExitFailed;
  }
  bool failed = false;
  AddWalk walk(c);
  for (size_t i = 1; i < c.args.size(); ++i) failed = !walk.Collect(c.args[i]) || failed;
  std::vector<Addition>& additions = walk.additions;
  const size_t readsStdin = std::count_if(additions.begin(), additions.end(),
                                          [](const Addition& a) { return a.kind == AdditionKind::kStdin; });
  if (readsStdin > 1) {
    c.usage = "standard input (-) given twice";
    return kExitUsage;
  }
  std::string data;
  if (readsStdin && !ReadStdin(c, &data)) return kExitFailed;

  // From here on the edits complete; one exclusive hold for all of them.
  EndSignalHold signals;
  std::optional<ZipHold> hold;
  auto take = [&]() -> bool {
    if (hold || FilePathKind(archive) == kKindMissing) return true;
    hold.emplace();
    ZIP_ClearLastFailure();
    const int32_t held = hold->Take(archive, true);
    if (held != ZIP_OK) Error(c, arg, "cannot add to it", StatusReason(held));
    return held == ZIP_OK;
  };
  if (!take()) return kExitFailed;
  ProgressShown progress(c, arg);
  // Every file is looked at before anything is written, and all go in as
  // one edit: a file that cannot be added leaves the archive as it was.
  const int32_t exact = c.Has(kOptIgnoreCase) ? 0 : 1;
  // -u and -f decide on the entries as they stand under the hold, so that
  // no other editor comes between the decision and the edit.
  const bool update = c.Has(kOptUpdate), freshen = c.Has(kOptFreshen);
  std::vector<ZipEntry> present;
  if ((update || freshen) && FilePathKind(archive) != kKindMissing && FileSizeQuery(archive) > 0 &&
      !LoadEntries(c, arg, "cannot add to it", &present))
    return kExitFailed;
  const EntryIndex index(present, exact);
  auto wanted = [&](const Addition& a) {
    if (!update && !freshen) return true;
    const ZipEntry* e = index.Find(a.name, NameOfArg(a.name));
    return e != nullptr ? NewerThanEntry(a, *e) : update;
  };
  std::vector<ZipAddSource> sources;
  // The file behind each source, opened once: the module reads it from the
  // handle it is given here (see opener below). `fileOf` per source, null
  // for standard input, folders and links.
  std::vector<const Addition*> files;
  std::vector<const Addition*> fileOf;
  std::vector<const Addition*> kept;  // the addition of each source
  EmptyStdinFile emptyStdin;
  // Opened without waiting, from the folder it was found in, to know it is
  // a regular file now and to take its date from the file that is read.
  // Reported when it cannot be.
  bool refused = false;
  auto open = [&](const Addition& a, FileInfo* info, int32_t* entryDate) -> FileHandle {
    std::string why;
    const FileHandle source = walk.Open(a, info, &why);
    if (!FileIsOpen(source)) {
      Error(c, a.path, "cannot add", why);
      refused = true;
      return kNoFile;
    }
    if (date == -1) *entryDate = EntryDateOf(info->modifiedSeconds);
    return source;
  };
  // Where the addition cannot go ahead anyway, every file is still checked
  // and reported, as the module's opener would.
  auto checkAll = [&] {
    for (const Addition* a : files) {
      FileInfo info;
      int32_t unused = -1;
      const FileHandle h = open(*a, &info, &unused);
      if (FileIsOpen(h)) FileClose(h);
    }
    return refused;
  };
  for (const Addition& a : additions) {
    if (!wanted(a)) continue;
    const std::u16string name = NameOfArg(a.name);
    if (Ambiguous(c, arg, name)) {
      failed = true;
      continue;
    }
    ZipAddSource s;
    s.Name = name;
    s.FileDateTime = date;
    switch (a.kind) {
      case AdditionKind::kStdin:
        if (date == -1) {
          const LocalDateTime t = ClockLocalNow();
          s.FileDateTime = ZIP_MakeDate(t.year, t.month, t.day, t.hour, t.minute, t.second);
        }
        s.Memory = reinterpret_cast<const uint8_t*>(data.data());
        s.MemorySize = static_cast<int64_t>(data.size());
        if (data.empty()) {
          const std::u16string* empty = emptyStdin.Make();
          if (empty == nullptr) {
            Error(c, "-", "cannot add", "no private temporary folder for standard input");
            return kExitFailed;
          }
          s.SourceFile = *empty;
        }
        break;
      case AdditionKind::kFile:
        s.SourceFile = WinPath(a.path);
        s.SourceSize = a.size;
        files.push_back(&a);
        break;
      case AdditionKind::kFolder:
      case AdditionKind::kLink:
        s.Kind = a.kind == AdditionKind::kFolder ? ZipAddKind::kFolder : ZipAddKind::kLink;
        s.Mode = a.mode;
        s.LinkTarget = a.target;
        if (date == -1) s.FileDateTime = EntryDateOf(a.modified);
        break;
    }
    fileOf.push_back(a.kind == AdditionKind::kFile ? &a : nullptr);
    kept.push_back(&a);
    sources.push_back(std::move(s));
  }
  if (failed) {
    checkAll();
    return kExitFailed;
  }
  // -u or -f found nothing newer: the archive stays as it is (or unmade).
  if (sources.empty()) return kExitOk;
  {
    std::vector<std::u16string> names;
    for (const ZipAddSource& s : sources) names.push_back(exact ? s.Name : TextToLower(s.Name));
    std::sort(names.begin(), names.end());
    const auto twice = std::adjacent_find(names.begin(), names.end());
    if (twice != names.end()) {
      if (checkAll()) return kExitFailed;
      Error(c, arg, "cannot add", "two files would become the entry " + Escaped(*twice));
      return kExitFailed;
    }
  }
  // An empty standard input is our own empty file: opened as it is.
  const ZipAddOpener opener = [&](size_t index, FileInfo* info, int32_t* entryDate) -> FileHandle {
    if (fileOf[index] != nullptr) return open(*fileOf[index], info, entryDate);
    ScopedFile own(FileOpenRead(sources[index].SourceFile, kShareRead));
    if (!FileIsOpen(own.get()) || !FileGetInfo(own.get(), info)) {
      Error(c, "-", "cannot add", FileLastErrorText());
      refused = true;
      return kNoFile;
    }
    return own.release();
  };
  ZIP_ClearLastFailure();
  const int32_t status = ZIP_AddEntries64(archive, sources, exact, opener);
  if (refused) return kExitFailed;
  if (status != ZIP_OK) {
    Error(c, arg, sources.size() == 1 ? "adding " + Escaped(kept.front()->path) : "adding the files",
          StatusReason(status));
    return kExitFailed;
  }
  return kExitOk;
}

constexpr char16_t kNewMarker[] = u".tlz-new-";

// Whether `name` is a made target's name: the target's file name, the marker
// and the six letters or digits of a unique name.
bool MadeTargetName(std::u16string_view name, const void* context) {
  const std::u16string prefix = *static_cast<const std::u16string*>(context) + kNewMarker;
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
  for (char16_t ch : name.substr(prefix.size()))
    if (!((ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z')))
      return false;
  return true;
}

int Copy(ZipToolContext& c) {
  const std::string& targetArg = c.args[0];
  const std::string& sourceArg = c.args[1];
  if (!Openable(c, sourceArg, "cannot copy from it", false)) return kExitFailed;
  const std::u16string target = WinPath(targetArg);
  const std::u16string source = WinPath(sourceArg);
  const bool missing = FilePathKind(target) == kKindMissing;
  if (!missing && !Openable(c, targetArg, "cannot copy into it", true)) return kExitFailed;

  EndSignalHold signals;
  // What killed copies and additions left beside the target, unless in use.
  const std::u16string targetName = PathFilePart(target);
  FileSweepUnheld(PathFolderPart(target), &MadeTargetName, &targetName);
  ZIP_SweepLeftovers(target);
  // Both archives held for the whole copy, taken in the one order that every
  // holder of two archives keeps; a copy within one archive holds it once,
  // exclusively. A missing target's new file is locked from its creation.
  ZipHold sourceHold, targetHold;
  ZIP_ClearLastFailure();
  int32_t status = missing ? sourceHold.Take(source, false)
                           : ZipHold::TakeBoth(targetHold, target, true, sourceHold, source, false);
  if (status != ZIP_OK) {
    Error(c, missing ? sourceArg : targetArg, missing ? "cannot copy from it" : "cannot copy",
          StatusReason(status));
    return kExitFailed;
  }
  std::vector<ZipEntry> entries;
  if (!LoadEntries(c, sourceArg, "cannot copy from it", &entries)) return kExitFailed;
  const ZipEntry* e = ResolveOne(c, sourceArg, entries, c.args[2]);
  if (e == nullptr) return kExitFailed;
  const std::u16string key = ZIP_EntryKey(*e);
  // A missing target is made as an empty archive under a name of its own,
  // and takes the target's name only once it holds the entry: a reader finds
  // no target or the whole one.
  std::u16string made;
  if (missing) {
    const FileHandle h = FileCreateUniqueHeld(target + kNewMarker, 0666, &made);
    static const uint8_t kEmpty[22] = {0x50, 0x4B, 0x05, 0x06};
    const bool ok =
        FileIsOpen(h) && FileWrite(h, kEmpty, sizeof kEmpty) == static_cast<int64_t>(sizeof kEmpty);
    const std::string why = FileLastErrorText();
    if (FileIsOpen(h)) targetHold.Adopt(h);
    if (!ok) {
      if (!made.empty()) FileDelete(made);
      Error(c, targetArg, "cannot create", why);
      return kExitFailed;
    }
  }
  const std::u16string into = missing ? made : target;
  if (!missing && Ambiguous(c, targetArg, key)) return kExitFailed;
  ProgressShown progress(c, targetArg);
  ZIP_ClearLastFailure();
  status = ZIP_CopyEntry64(into, source, key, c.Has(kOptIgnoreCase) ? 0 : 1);
  if (status == ZIP_OK && missing && !FileRenameNoReplace(made, target)) {
    const std::string why = FileLastErrorText();
    FileDelete(made);
    Error(c, targetArg, "cannot create", why);
    return kExitFailed;
  }
  if (status != ZIP_OK) {
    if (missing) FileDelete(made);
    Error(c, targetArg, "copying " + Escaped(e->Filename), StatusReason(status));
    return kExitFailed;
  }
  return kExitOk;
}

int Touch(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  int32_t date = -1;
  if (!DateOption(c, &date)) return kExitUsage;
  int32_t utf8 = -1;
  if (c.Has(kOptUtf8)) {
    if (c.utf8 != "on" && c.utf8 != "off") {
      c.usage = "--utf8 takes on or off";
      return kExitUsage;
    }
    utf8 = c.utf8 == "on" ? 1 : 0;
  }
  if (date == -1 && utf8 == -1) {
    c.usage = "touch needs --date or --utf8";
    return kExitUsage;
  }
  if (!Openable(c, arg, "cannot touch", true)) return kExitFailed;
  const std::u16string archive = WinPath(arg);
  EndSignalHold signals;
  ZipHold hold;
  ZIP_ClearLastFailure();
  int32_t status = hold.Take(archive, true);
  std::vector<ZipEntry> entries;
  if (status != ZIP_OK) {
    Error(c, arg, "cannot touch", StatusReason(status));
    return kExitFailed;
  }
  ZIP_SweepLeftovers(archive);
  if (!LoadEntries(c, arg, "cannot touch", &entries)) return kExitFailed;
  const ZipEntry* e = ResolveOne(c, arg, entries, c.args[1]);
  if (e == nullptr) return kExitFailed;
  ZIP_ClearLastFailure();
  const std::u16string key = ZIP_EntryKey(*e);
  status = e->Wide ? ZIP_ERR_ZIP64 : _ZIP_ModifyHeader(archive, key, date, utf8, 1);
  // ZIP64 records (in the directory, or only in a local header) are the
  // 64-bit rewrite's; the refusal left the archive as it was.
  if (status == ZIP_ERR_ZIP64) {
    ZIP_ClearLastFailure();
    status = ZIP_ModifyHeader64(archive, key, date, utf8, 1);
  }
  if (status != ZIP_OK) {
    Error(c, arg, "touching " + Escaped(e->Filename), StatusReason(status));
    return kExitFailed;
  }
  return kExitOk;
}

// ------------------------------------------------------------------ metadata edits

// The start of an edit of one archive: writable, held exclusively (the
// front end resolves names, then edits, no other editor between), leftovers
// swept, its entries read. false after a message.
bool BeginEdit(ZipToolContext& c, const std::string& what, ZipHold& hold, std::vector<ZipEntry>* entries) {
  const std::string& arg = c.args[0];
  if (!Openable(c, arg, what, true)) return false;
  const std::u16string archive = WinPath(arg);
  ZIP_ClearLastFailure();
  const int32_t status = hold.Take(archive, true);
  if (status != ZIP_OK) {
    Error(c, arg, what, StatusReason(status));
    return false;
  }
  ZIP_SweepLeftovers(archive);
  return entries == nullptr || LoadEntries(c, arg, what, entries);
}

// rename ARCHIVE OLD NEW: the entry keeps its data and everything else; a
// NEW that names another entry (by the case rule of OLD) is refused.
int Rename(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  const std::u16string newName = NameOfArg(c.args[2]);
  if (c.args[2].empty()) {
    c.usage = "rename needs a new name that is not empty";
    return kExitUsage;
  }
  EndSignalHold signals;
  ZipHold hold;
  std::vector<ZipEntry> entries;
  if (!BeginEdit(c, "cannot rename", hold, &entries)) return kExitFailed;
  const ZipEntry* e = ResolveOne(c, arg, entries, c.args[1]);
  if (e == nullptr) return kExitFailed;
  const std::string what = "renaming " + Escaped(e->Filename) + " to " + Escaped(newName);
  std::u16string slashed = newName;
  std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
  for (const ZipEntry& other : entries) {
    if (other.EntryNumber != e->EntryNumber &&
        (other.NameBytes == TextToNameBytes(slashed) ||
         ZIP_EntryNameMatches(other, slashed, c.Has(kOptIgnoreCase) ? 0 : 1))) {
      Error(c, arg, what, "an entry of that name exists already: " + Escaped(other.Filename));
      return kExitFailed;
    }
  }
  ZIP_ClearLastFailure();
  const int32_t status = ZIP_RenameEntry64(WinPath(arg), ZIP_EntryKey(*e), slashed, 1);
  if (status != ZIP_OK) {
    Error(c, arg, what, StatusReason(status));
    return kExitFailed;
  }
  return kExitOk;
}

// A comment as lines on standard output, each escaped as names are shown
// (a comment may hold terminal sequences); nothing for none.
void ShowComment(const ZipToolContext& c, const std::string& comment) {
  size_t start = 0;
  while (start < comment.size()) {
    size_t end = comment.find('\n', start);
    if (end == std::string::npos) end = comment.size();
    size_t cut = end;
    if (cut > start && comment[cut - 1] == '\r') --cut;
    std::fprintf(c.out, "%s\n", Escaped(TextFromNameBytes(comment.substr(start, cut - start))).c_str());
    start = end + 1;
  }
}

// comment ARCHIVE [TEXT | -]: without TEXT the archive's comment is shown;
// with TEXT it is set ("" removes it; "-": standard input, its bytes as
// they come). With --entry ENTRY the same for that entry's comment.
int Comment(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  const bool ofEntry = c.Has(kOptEntry);
  const std::string subject = ofEntry ? "the comment of " + c.entry : "the comment";
  if (c.args.size() == 1) {
    if (!Openable(c, arg, "cannot read " + subject, false)) return kExitFailed;
    std::string comment;
    ZIP_ClearLastFailure();
    int32_t status = ZIP_OK;
    if (ofEntry) {
      std::vector<ZipEntry> entries;
      if (!LoadEntries(c, arg, "cannot read " + subject, &entries)) return kExitFailed;
      const ZipEntry* e = ResolveOne(c, arg, entries, c.entry);
      if (e == nullptr) return kExitFailed;
      status = ZIP_ReadEntryComment64(WinPath(arg), ZIP_EntryKey(*e), 1, &comment);
    } else {
      status = ZIP_ReadComment64(WinPath(arg), &comment);
    }
    if (status != ZIP_OK) {
      Error(c, arg, "cannot read " + subject, StatusReason(status));
      return kExitFailed;
    }
    ShowComment(c, comment);
    return kExitOk;
  }
  std::string text = c.args[1];
  if (text == "-") {
    text.clear();
    if (!ReadStdin(c, &text)) return kExitFailed;
  }
  if (text.size() > 0xFFFF) {
    Error(c, arg, "cannot set " + subject,
          "a comment holds at most 65535 bytes, this one " + std::to_string(text.size()));
    return kExitFailed;
  }
  EndSignalHold signals;
  ZipHold hold;
  std::vector<ZipEntry> entries;
  if (!BeginEdit(c, "cannot set " + subject, hold, ofEntry ? &entries : nullptr)) return kExitFailed;
  ZIP_ClearLastFailure();
  int32_t status = ZIP_OK;
  if (ofEntry) {
    const ZipEntry* e = ResolveOne(c, arg, entries, c.entry);
    if (e == nullptr) return kExitFailed;
    status = ZIP_SetEntryComment64(WinPath(arg), ZIP_EntryKey(*e), text, 1);
  } else {
    status = ZIP_SetComment64(WinPath(arg), text);
  }
  if (status != ZIP_OK) {
    Error(c, arg, "cannot set " + subject, StatusReason(status));
    return kExitFailed;
  }
  return kExitOk;
}

// chmod MODE ARCHIVE ENTRY...: the Unix permission bits of every entry of
// each name, as chmod(1) takes MODE (octal, or symbolic such as u+x,go-w).
int Chmod(ZipToolContext& c) {
  const std::string mode = c.args[0];
  uint32_t probe = 0;
  if (!ZIP_ApplyModeText(mode, 0644, false, &probe)) {
    c.usage = "not a mode (octal such as 0755, or symbolic such as u+x,go-w): " + mode;
    return kExitUsage;
  }
  // The archive comes second on this command line: first for what follows.
  std::swap(c.args[0], c.args[1]);
  const std::string arg = c.args[0];
  EndSignalHold signals;
  ZipHold hold;
  std::vector<ZipEntry> entries;
  if (!BeginEdit(c, "cannot chmod", hold, &entries)) return kExitFailed;
  bool failed = false;
  std::vector<std::u16string> names;
  for (size_t i = 2; i < c.args.size(); ++i) {
    std::vector<size_t> found;
    if (!Resolve(c, arg, entries, c.args[i], &found, false)) {
      failed = true;
      continue;
    }
    const std::u16string name = ZIP_EntryKey(entries[found.front()]);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (failed) return kExitFailed;
  ZIP_ClearLastFailure();
  const int32_t status = ZIP_SetMode64(WinPath(arg), names, mode, 1);
  if (status != ZIP_OK) {
    std::string what = "chmod " + Escaped(mode);
    for (const auto& n : names) what += " " + Escaped(n);
    Error(c, arg, what, StatusReason(status));
    return kExitFailed;
  }
  return kExitOk;
}

int Recover(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  if (!Openable(c, arg, "cannot recover", true)) return kExitFailed;
  ZipRecovery report;
  ZIP_ClearLastFailure();
  const int32_t status = ZIP_RecoverArchive(WinPath(arg), &report);
  const std::string shown = Escaped(arg);
  switch (report.Outcome) {
    case ZipRecoveryOutcome::kNothingToDo:
      if (status != ZIP_OK) break;
      std::fprintf(c.out, "%s: nothing to recover\n", shown.c_str());
      return kExitOk;
    case ZipRecoveryOutcome::kNeverBegan:
      std::fprintf(c.out,
                   "%s: the journal of an edit that never began was removed; the archive is as it was\n",
                   shown.c_str());
      return kExitOk;
    case ZipRecoveryOutcome::kCompleted:
      std::fprintf(c.out, "%s: the interrupted edit was completed\n", shown.c_str());
      return kExitOk;
    case ZipRecoveryOutcome::kUndone:
      std::fprintf(c.out, "%s: the interrupted addition was undone; the archive is as it was before it\n",
                   shown.c_str());
      return kExitOk;
    case ZipRecoveryOutcome::kLeftAlone:
      Error(c, arg, "journal left alone", TextToUtf8(report.Reason));
      return kExitFailed;
    case ZipRecoveryOutcome::kFailed:
      Error(c, arg, "recovery failed", StatusReason(status, report.Reason));
      return kExitFailed;
  }
  Error(c, arg, "cannot recover", StatusReason(status));
  return kExitFailed;
}

}  // namespace

const std::vector<ZipToolCommand>& ZipToolCommands() {
  static const std::vector<ZipToolCommand> kCommands = {
      {"list", "ARCHIVE [ENTRY...]", 1, kManyArgs, kOptLong | kOptIgnoreCase | kOptExclude | kOptQuiet | kOptVerbose,
       &List,
       "one line per entry: number, name, compressed size, size, date, CRC-32 (-l: a table with totals)"},
      {"test", "ARCHIVE [ENTRY...]", 1, kManyArgs, kOptIgnoreCase | kOptExclude | kOptQuiet | kOptVerbose, &Test,
       "read, inflate and check every (or each named) entry's data against its CRC-32 and sizes"},
      {"check", "ARCHIVE [ENTRY]", 1, 2, kOptIgnoreCase | kOptQuiet, &Check,
       "the module's structural check of the archive's records (not of the data: see test)"},
      {"extract", "ARCHIVE [ENTRY...]", 1, kManyArgs,
       kOptIgnoreCase | kOptDir | kOptOverwrite | kOptNever | kOptExclude | kOptQuiet | kOptVerbose |
           kOptJunkPaths | kOptPipe | kOptKeepSpecial | kOptTo,
       &Extract,
       "write every (or each named) entry below the working folder or DIR, with its date and Unix "
       "permissions, as unzip does; -p: to standard output; --to FILE: one entry to FILE"},
      {"add", "ARCHIVE FILE...", 2, kManyArgs,
       kOptRecursive | kOptName | kOptDate | kOptIgnoreCase | kOptSync | kOptNoSync | kOptUpdate |
           kOptFreshen | kOptSymlinks | kOptNoDirEntries,
       &Add,
       "add or replace files (\"-\": standard input) as entries named by their paths; -r with folder "
       "entries; links followed unless -y"},
      {"remove", "ARCHIVE ENTRY...", 2, kManyArgs,
       kOptIgnoreCase | kOptSync | kOptNoSync | kOptExclude | kOptQuiet | kOptVerbose, &Remove,
       "cut entries out of the archive"},
      {"copy", "TARGET SOURCE ENTRY", 3, 3, kOptIgnoreCase | kOptSync | kOptNoSync, &Copy,
       "copy ENTRY of SOURCE into TARGET (made when missing), replacing an entry of that name"},
      {"touch", "ARCHIVE ENTRY", 2, 2, kOptDate | kOptUtf8 | kOptIgnoreCase | kOptSync | kOptNoSync, &Touch,
       "set the entry's date (--date) and UTF-8 flag (--utf8)"},
      {"rename", "ARCHIVE OLD NEW", 3, 3, kOptIgnoreCase | kOptSync | kOptNoSync, &Rename,
       "rename an entry (both headers; the bytes behind its local header move when the length changes)"},
      {"comment", "ARCHIVE [TEXT | -]", 1, 2, kOptEntry | kOptIgnoreCase | kOptSync | kOptNoSync, &Comment,
       "show the archive's comment, or set it to TEXT (\"\" removes it, \"-\" reads standard input); "
       "--entry: the entry's comment"},
      {"chmod", "MODE ARCHIVE ENTRY...", 3, kManyArgs, kOptIgnoreCase | kOptSync | kOptNoSync, &Chmod,
       "set the entries' Unix permission bits (MODE octal, e.g. 0755, or symbolic, e.g. u+x,go-w)"},
      {"recover", "ARCHIVE", 1, 1, 0, &Recover, "complete or undo an edit that was cut off, and say which"},
  };
  return kCommands;
}

void ZipToolTellRecovery(std::u16string_view ZipFile, ZipRecoveryOutcome outcome, void* context) {
  const auto* c = static_cast<const ZipToolContext*>(context);
  // The archive as the user named it, where an argument names it.
  std::string shown = PathToPosix(ZipFile);
  for (const std::string& arg : c->args) {
    if (WinPath(arg) == ZipFile) {
      shown = arg;
      break;
    }
  }
  std::fprintf(c->err, "tessaloom-zip: %s: an interrupted edit was %s first\n", Escaped(shown).c_str(),
               outcome == ZipRecoveryOutcome::kUndone ? "undone" : "completed");
  std::fflush(c->err);
}
