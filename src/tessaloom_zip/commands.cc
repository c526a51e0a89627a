// The commands of tessaloom-zip, each a thin layer over packer_zip, and the
// table main dispatches from.
#include "tessaloom_zip/commands.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "modules/packer_zip/packer_zip.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/listing.h"
#include "platform/output.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/text.h"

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
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool backslash =
        i < text.size() && (text[i] == u'\\' || (backslashStandIn && text[i] == char16_t{0xF05C}));
    if (i < text.size() && !backslash) continue;
    shown += TextEscapeForDisplay(text.substr(start, i - start));
    if (backslash) shown += u"\\\\";
    start = i + 1;
  }
  return TextToUtf8(shown);
}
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
  const LocalDateTime t = ClockLocalFromTime(static_cast<time_t>(seconds));
  if (t.year < 1980) return ZIP_MakeDate(1980, 1, 1, 0, 0, 0);
  const int32_t date = ZIP_MakeDate(t.year, t.month, t.day, t.hour, t.minute, t.second);
  return date == -1 ? ZIP_MakeDate(2038, 1, 19, 3, 14, 6) : date;
}

// An entry date as the moment a file's time takes; -1 for none.
int64_t SecondsOf(int32_t date) {
  if (date == -1) return -1;
  const ZipDateParts p = ZIP_DateParts(date);
  return ClockTimeFromLocal(LocalDateTime{p.year, p.month, p.day, p.hour, p.minute, p.second});
}

// ------------------------------------------------------------------ archives

// The archive can be opened (for writing too, when asked); otherwise its
// failure is reported in the system's words.
bool Openable(const ZipToolContext& c, const std::string& arg, const std::string& what, bool writing) {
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
bool Resolve(const ZipToolContext& c, const std::string& arg, const std::vector<ZipEntry>& entries,
             const std::string& wanted, std::vector<size_t>* found) {
  const std::u16string name = NameOfArg(wanted);
  const int32_t exact = c.Has(kOptIgnoreCase) ? 0 : 1;
  found->clear();
  // An entry whose stored bytes are the argument's is the one it names; an
  // 8-bit name and its UTF-8 twin read alike.
  if (exact)
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].NameBytes == wanted) found->push_back(i);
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
  return found.size() > 1 && !Resolve(c, arg, entries, TextToNameBytes(name), &found);
}

// The one entry a name denotes (the first of equal names); nullptr after a message.
const ZipEntry* ResolveOne(const ZipToolContext& c, const std::string& arg,
                           const std::vector<ZipEntry>& entries, const std::string& wanted) {
  std::vector<size_t> found;
  if (!Resolve(c, arg, entries, wanted, &found)) return nullptr;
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

int List(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  if (!Openable(c, arg, "cannot list", false)) return kExitFailed;
  std::vector<ZipEntry> entries;
  if (!LoadEntries(c, arg, "cannot list", &entries)) return kExitFailed;
  std::string text;
  if (c.Has(kOptLong)) {
    char line[128];
    int64_t total = 0;
    text += "    Length  Date       Time   Name\n";
    text += "----------  ---------- -----  ----\n";
    for (const ZipEntry& e : entries) {
      std::snprintf(line, sizeof line, "%10lld  %s  ", static_cast<long long>(e.UncomprSize),
                    DateText(e.FileDateTime, false).c_str());
      text += line + Escaped(e.Filename) + "\n";
      total += e.UncomprSize;
    }
    std::snprintf(line, sizeof line,
                  "----------                     -------\n%10lld                     %zu %s\n",
                  static_cast<long long>(total), entries.size(), entries.size() == 1 ? "file" : "files");
    text += line;
  } else {
    for (const ZipEntry& e : entries) {
      text += std::to_string(e.EntryNumber) + "\t" + Escaped(e.Filename) + "\t" +
              std::to_string(e.ComprSize) + "\t" + std::to_string(e.UncomprSize) + "\t" +
              DateText(e.FileDateTime) + "\t" + TextToUtf8(TextHex(e.CRC32, 8)) + "\n";
    }
  }
  std::fwrite(text.data(), 1, text.size(), c.out);
  return kExitOk;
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
  std::fprintf(c.out, "%s\n", TextToUtf8(_ZIP_GetStatusText(status)).c_str());
  return kExitOk;
}

// The entries a command works on: every one, or those the names denote.
bool Select(const ZipToolContext& c, const std::string& arg, const std::vector<ZipEntry>& entries,
            const std::vector<std::string>& names, std::vector<const ZipEntry*>* chosen, bool* missing) {
  chosen->clear();
  *missing = false;
  if (names.empty()) {
    for (const ZipEntry& e : entries) chosen->push_back(&e);
    return true;
  }
  for (const std::string& n : names) {
    std::vector<size_t> found;
    if (!Resolve(c, arg, entries, n, &found)) {
      *missing = true;
      continue;
    }
    for (size_t i : found)
      if (std::find(chosen->begin(), chosen->end(), &entries[i]) == chosen->end())
        chosen->push_back(&entries[i]);
  }
  return true;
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
  std::vector<ZipEntry> entries;
  if (!LoadEntries(c, arg, "cannot test", &entries)) return kExitFailed;
  std::vector<const ZipEntry*> chosen;
  bool missing = false;
  Select(c, arg, entries, {c.args.begin() + 1, c.args.end()}, &chosen, &missing);
  size_t bad = 0;
  ZIP_ClearLastFailure();
  const int32_t opened =
      ZIP_VerifyEntries(archive, chosen, [&](const ZipEntry& e, int32_t status, const std::u16string& why) {
        if (status == ZIP_OK) return;
        ++bad;
        Error(c, arg, Escaped(e.Filename), StatusReason(status, why));
      });
  if (opened != ZIP_OK) {
    Error(c, arg, "cannot test", StatusReason(opened));
    return kExitFailed;
  }
  std::fprintf(c.out, "%s: %zu %s tested, %s\n", Escaped(arg).c_str(), chosen.size(),
               chosen.size() == 1 ? "entry" : "entries",
               bad == 0 ? "no errors" : (std::to_string(bad) + " bad").c_str());
  return bad > 0 || missing ? kExitFailed : kExitOk;
}

// ------------------------------------------------------------------ extract

// Why an entry name may not be written below a folder, or "" when it may.
std::string UnsafeName(const std::u16string& name) {
  if (name.empty()) return "empty name";
  if (name.front() == u'/') return "absolute name";
  if (name.find(u'\\') != std::u16string::npos) return "name holds a backslash";
  if (name.size() >= 2 && name[1] == u':') return "name holds a drive letter";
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

// Streams one entry into an open output and gives it its name.
int32_t WriteEntry(const std::u16string& archive, const ZipEntry& e, FileOutput& out, std::u16string* why) {
  ZIP_ClearLastFailure();
  const int32_t status = ZIP_ReadEntryData(
      archive, e, [&](const uint8_t* data, size_t size) { return out.Write(data, size) == FileOutput::kOk; },
      why);
  if (status != ZIP_OK) {
    if (status == ZIP_ERR_WRITE_FILE && !out.ErrorText().empty()) *why = TextFromUtf8(out.ErrorText());
    return status;
  }
  return ZIP_OK;
}

int ExtractOne(ZipToolContext& c, const std::u16string& archive, const FileIdentity& self) {
  const std::string& arg = c.args[0];
  std::vector<ZipEntry> entries;
  if (!LoadEntries(c, arg, "cannot extract", &entries)) return kExitFailed;
  const ZipEntry* e = ResolveOne(c, arg, entries, c.args[1]);
  if (e == nullptr) return kExitFailed;
  std::u16string why;
  if (c.args.size() < 3) {
    ZIP_ClearLastFailure();
    const int32_t status = ZIP_ReadEntryData(
        archive, *e,
        [&](const uint8_t* data, size_t size) { return std::fwrite(data, 1, size, c.out) == size; }, &why);
    if (status != ZIP_OK || std::fflush(c.out) != 0) {
      Error(c, arg, "extracting " + Escaped(e->Filename),
            status == ZIP_OK || status == ZIP_ERR_WRITE_FILE ? "standard output could not be written"
                                                             : StatusReason(status, why));
      return kExitFailed;
    }
    return kExitOk;
  }
  const std::string& target = c.args[2];
  FileOutput out;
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
  const int32_t status = WriteEntry(archive, *e, out, &why);
  if (status != ZIP_OK) {
    Error(c, status == ZIP_ERR_WRITE_FILE ? target : arg, "extracting " + Escaped(e->Filename),
          status == ZIP_ERR_WRITE_FILE ? TextToUtf8(why) : StatusReason(status, why));
    return kExitFailed;
  }
  const int committed = out.Commit(SecondsOf(e->FileDateTime));
  if (committed == FileOutput::kExists && c.Has(kOptNever)) return kExitOk;
  if (committed != FileOutput::kOk) {
    Error(c, target, committed == FileOutput::kExists ? "kept" : "cannot write",
          committed == FileOutput::kExists ? "the file exists (-o replaces it)" : out.ErrorText());
    return kExitFailed;
  }
  return kExitOk;
}

int ExtractInto(ZipToolContext& c, const std::u16string& archive, const FileIdentity& self) {
  const std::string& arg = c.args[0];
  std::vector<ZipEntry> entries;
  if (!LoadEntries(c, arg, "cannot extract", &entries)) return kExitFailed;
  std::vector<const ZipEntry*> chosen;
  bool failed = false;
  Select(c, arg, entries, {c.args.begin() + 1, c.args.end()}, &chosen, &failed);
  const std::u16string root = WinPath(c.dir);
  for (const ZipEntry* e : chosen) {
    const std::string shown = Escaped(e->Filename);
    const std::string unsafe = UnsafeName(e->Filename);
    if (!unsafe.empty()) {
      Error(c, arg, shown, "refused: " + unsafe);
      failed = true;
      continue;
    }
    const std::u16string relative = Cleaned(e->Filename);
    if (relative.empty()) continue;
    if (e->Filename.back() == u'/') {
      std::string why;
      if (!FileMakeFolderBelow(root, relative, &why)) {
        Error(c, c.dir + "/" + TextToUtf8(relative), "cannot make the folder", why);
        failed = true;
      }
      continue;
    }
    const std::string target = c.dir + "/" + TextToUtf8(relative);
    FileOutput out;
    const int opened = out.OpenBelow(root, relative, c.Has(kOptOverwrite), self);
    if (opened == FileOutput::kExists) {
      if (!c.Has(kOptNever)) {
        Error(c, target, "kept", "the file exists (-o replaces it)");
        failed = true;
      }
      continue;
    }
    if (opened == FileOutput::kSameFile) {
      Error(c, target, "not written", "it is the archive being read");
      failed = true;
      continue;
    }
    if (opened != FileOutput::kOk) {
      Error(c, target, "cannot write", out.ErrorText());
      failed = true;
      continue;
    }
    std::u16string why;
    const int32_t status = WriteEntry(archive, *e, out, &why);
    if (status != ZIP_OK) {
      Error(c, status == ZIP_ERR_WRITE_FILE ? target : arg, "extracting " + shown,
            status == ZIP_ERR_WRITE_FILE ? TextToUtf8(why) : StatusReason(status, why));
      failed = true;
      continue;
    }
    const int committed = out.Commit(SecondsOf(e->FileDateTime));
    if (committed == FileOutput::kExists) {
      if (!c.Has(kOptNever)) {
        Error(c, target, "kept", "the file exists (-o replaces it)");
        failed = true;
      }
    } else if (committed != FileOutput::kOk) {
      Error(c, target, "cannot write", out.ErrorText());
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
  if (!c.Has(kOptDir) && (c.args.size() < 2 || c.args.size() > 3)) {
    c.usage = "extract without -d takes ARCHIVE ENTRY [OUTFILE]";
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
  return c.Has(kOptDir) ? ExtractInto(c, archive, self) : ExtractOne(c, archive, self);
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
  if (!c.Has(kOptIgnoreCase)) {
    std::vector<std::string> bytes;
    bool plain = true;
    for (size_t i = 1; i < c.args.size() && plain; ++i) {
      for (const char ch : c.args[i]) plain = plain && ch >= 0x20 && ch < 0x7F && ch != '\\';
      if (std::find(bytes.begin(), bytes.end(), c.args[i]) == bytes.end()) bytes.push_back(c.args[i]);
    }
    bool planned = false;
    if (plain) {
      status = ZIP_RemoveEntriesByBytes64(archive, bytes, &planned);
      if (planned && status == ZIP_OK) return kExitOk;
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
    const std::u16string name = ZIP_EntryKey(entries[found.front()]);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (failed) return kExitFailed;
  ZIP_ClearLastFailure();
  status = ZIP_RemoveEntries64(archive, names, 1);
  if (status != ZIP_OK) {
    std::string what = "removing";
    for (const auto& n : names) what += " " + Escaped(n);
    Error(c, arg, what, StatusReason(status));
    return kExitFailed;
  }
  return kExitOk;
}

// An entry name from a path as given: no leading '/' or "./", '/' between parts.
std::string EntryNameOf(const std::string& path) {
  std::string name = path;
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

struct Addition {
  std::string path;  // as given ("-": standard input)
  std::string name;  // entry name
  int64_t size = -1;  // as the folder's listing saw it; -1: not known
};

// The files that the arguments name: files themselves, and with -r the
// files below folders, in sorted order. Refusals are reported here.
// A folder's child comes with what its listing saw (`listed`): a regular
// file that is no link is taken as it is, without looking at it again (its
// open checks it); everything else is looked at here.
bool Collect(const ZipToolContext& c, const std::string& path, std::vector<Addition>* out, int depth = 0,
             const DirEntry* listed = nullptr) {
  if (path == "-" && depth == 0) {
    out->push_back({path, c.Has(kOptName) ? c.name : "-"});
    return true;
  }
  const bool plainFile = listed != nullptr && listed->kind == kEntryFile && !listed->isLink;
  const std::u16string win = plainFile ? std::u16string() : WinPath(path);
  switch (plainFile ? kKindRegular : FilePathKind(win)) {
    case kKindRegular: {
      const std::string name = c.Has(kOptName) ? c.name : EntryNameOf(path);
      if (name.empty()) {
        Error(c, path, "cannot add", "no entry name (use --name)");
        return false;
      }
      if (UnsafeName(NameOfArg(name)) == "name holds a '..' part") {
        Error(c, path, "cannot add", "the entry name would hold a '..' part (use --name)");
        return false;
      }
      out->push_back({path, name, listed != nullptr ? listed->size : -1});
      return true;
    }
    case kKindDirectory: {
      if (!c.Has(kOptRecursive)) {
        Error(c, path, "cannot add", "it is a folder (-r adds the files below it)");
        return false;
      }
      const DirHandle listing = DirExamine(win, u"*");
      if (listing < 0) {
        Error(c, path, "cannot add", FileLastErrorText());
        return false;
      }
      bool ok = true;
      DirEntry entry;
      std::vector<DirEntry> children;
      while (DirNextEntry(listing, &entry)) children.push_back(entry);
      DirFinish(listing);
      const std::string base = path.empty() || path.back() == '/' ? path : path + "/";
      // The child's name as its bytes, so that the path names it again.
      for (const DirEntry& child : children)
        ok = Collect(c, base + TextToNameBytes(child.name), out, depth + 1, &child) && ok;
      return ok;
    }
    case kKindLink:
      Error(c, path, "cannot add", "a symbolic link, not a regular file or folder");
      return false;
    case kKindMissing:
      Error(c, path, "cannot add", FileLastErrorText());
      return false;
    default:  // a FIFO, a device, a socket
      Error(c, path, "cannot add", "not a regular file or folder");
      return false;
  }
}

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

int Add(ZipToolContext& c) {
  const std::string& arg = c.args[0];
  if (c.Has(kOptName) && c.args.size() != 2) {
    c.usage = "--name takes a single FILE";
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
  std::vector<Addition> additions;
  for (size_t i = 1; i < c.args.size(); ++i) failed = !Collect(c, c.args[i], &additions) || failed;
  const size_t readsStdin =
      std::count_if(additions.begin(), additions.end(), [](const Addition& a) { return a.path == "-"; });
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
  std::vector<ZipAddSource> sources;
  // The file behind each source, opened once: the module reads it from the
  // handle it is given here (see opener below). `fileOf` per source, null
  // for standard input.
  std::vector<const Addition*> files;
  std::vector<const Addition*> fileOf;
  EmptyStdinFile emptyStdin;
  // Opened without waiting and never through a link, to know it is a
  // regular file now and to take its date from the file that is read.
  // Reported when it cannot be.
  bool refused = false;
  auto open = [&](const Addition& a, FileInfo* info, int32_t* entryDate) -> FileHandle {
    ScopedFile source(FileOpenRegularRead(WinPath(a.path), info));
    if (!FileIsOpen(source.get())) {
      Error(c, a.path, "cannot add", FileLastErrorText());
      refused = true;
      return kNoFile;
    }
    if (date == -1) *entryDate = EntryDateOf(info->modifiedSeconds);
    return source.release();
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
    const std::u16string name = NameOfArg(a.name);
    if (Ambiguous(c, arg, name)) {
      failed = true;
      continue;
    }
    ZipAddSource s;
    s.Name = name;
    s.FileDateTime = date;
    if (a.path == "-") {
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
    } else {
      s.SourceFile = WinPath(a.path);
      s.SourceSize = a.size;
      files.push_back(&a);
    }
    fileOf.push_back(a.path == "-" ? nullptr : &a);
    sources.push_back(std::move(s));
  }
  if (failed) {
    checkAll();
    return kExitFailed;
  }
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
    Error(c, arg, sources.size() == 1 ? "adding " + Escaped(additions.front().path) : "adding the files",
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
      {"list", "ARCHIVE", 1, 1, kOptLong, &List,
       "one line per entry: number, name, compressed size, size, date, CRC-32 (-l: a table with totals)"},
      {"test", "ARCHIVE [ENTRY...]", 1, kManyArgs, kOptIgnoreCase, &Test,
       "read, inflate and check every (or each named) entry's data against its CRC-32 and sizes"},
      {"check", "ARCHIVE [ENTRY]", 1, 2, kOptIgnoreCase, &Check,
       "the module's structural check of the archive's records (not of the data: see test)"},
      {"extract", "ARCHIVE ENTRY [OUTFILE] | ARCHIVE [ENTRY...]", 1, kManyArgs,
       kOptIgnoreCase | kOptDir | kOptOverwrite | kOptNever, &Extract,
       "write an entry to OUTFILE or standard output, or entries (all without names) below DIR"},
      {"add", "ARCHIVE FILE...", 2, kManyArgs,
       kOptRecursive | kOptName | kOptDate | kOptIgnoreCase | kOptSync | kOptNoSync, &Add,
       "add or replace files (\"-\": standard input) as entries named by their paths"},
      {"remove", "ARCHIVE ENTRY...", 2, kManyArgs, kOptIgnoreCase | kOptSync | kOptNoSync, &Remove,
       "cut entries out of the archive"},
      {"copy", "TARGET SOURCE ENTRY", 3, 3, kOptIgnoreCase | kOptSync | kOptNoSync, &Copy,
       "copy ENTRY of SOURCE into TARGET (made when missing), replacing an entry of that name"},
      {"touch", "ARCHIVE ENTRY", 2, 2, kOptDate | kOptUtf8 | kOptIgnoreCase | kOptSync | kOptNoSync, &Touch,
       "set the entry's date (--date) and UTF-8 flag (--utf8)"},
      {"recover", "ARCHIVE", 1, 1, 0, &Recover, "complete or undo an edit that was cut off, and say which"},
  };
  return kCommands;
}
