// tessaloom-zip: lists, checks and edits ZIP archives in place from the
// command line. Parses the arguments, turns the POSIX paths into the
// program's Windows form, runs one command and maps its status code to the
// exit code: 0 success, 1 failure (status text on standard error), 2 usage,
// 128 + n when end signal n came while an edit ran (the edit completes first).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "tessaloom_zip/commands.h"

namespace {

constexpr char16_t kModule[] = u"tessaloom_zip";

constexpr char kUsage[] =
    "usage: tessaloom-zip COMMAND ARGUMENTS\n"
    "\n"
    "  list ARCHIVE                     one line per entry: number, name, compressed size,\n"
    "                                   size, date (YYYY-MM-DD hh:mm:ss or -), CRC-32\n"
    "  check ARCHIVE [ENTRY]            check the archive, or every entry of that name\n"
    "  remove ARCHIVE ENTRY             cut the entry out of the archive\n"
    "  add ARCHIVE FILE [--name NAME] [--date DATE]\n"
    "                                   add FILE (\"-\": standard input) as NAME (default: the\n"
    "                                   file name), dated DATE (default: now); an entry of\n"
    "                                   that name is replaced; a missing ARCHIVE is created\n"
    "  copy TARGET SOURCE ENTRY         copy ENTRY of SOURCE into TARGET, replacing an entry\n"
    "                                   of that name or appending it\n"
    "  touch ARCHIVE ENTRY [--date DATE] [--utf8 on|off]\n"
    "                                   set the entry's date (default: now) and UTF-8 flag\n"
    "                                   (default: as it is)\n"
    "  extract ARCHIVE ENTRY [OUTFILE]  write the entry's content to OUTFILE or standard output\n"
    "\n"
    "  --sync                           with remove, add, copy and touch: make each step of\n"
    "                                   the edit durable on disk (fsync) before the next, so\n"
    "                                   that the edit also survives a power loss (slower)\n"
    "\n"
    "DATE is \"YYYY-MM-DD hh:mm:ss\" local time. Entry names are matched without regard to\n"
    "case. While remove, add, copy or touch changes an archive, SIGINT, SIGTERM, SIGHUP and\n"
    "SIGQUIT (Ctrl+C, kill, a closed terminal) are held: the edit completes, then the tool\n"
    "says so on standard error and exits with 128 + the signal's number.\n"
    "Exit code: 0 success, 1 failure, 2 usage error, 128 + n after signal n.\n";

struct Parsed {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "tessaloom-zip: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// "YYYY-MM-DD hh:mm:ss" to a date value; -1 when it is not one.
int32_t ParseDate(const std::string& text) {
  int y, mo, d, h, mi, s;
  char tail;
  if (text.size() != 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
    return -1;
  return _ZIP_MakeDate(y, mo, d, h, mi, s);
}

int32_t Now() {
  const LocalDateTime t = ClockLocalNow();
  return _ZIP_MakeDate(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Command-line paths are POSIX paths; relative ones are taken from the working folder.
std::u16string WinPath(const std::string& posix) {
  std::filesystem::path p(posix);
  if (p.is_relative()) {
    std::error_code ec;
    p = std::filesystem::current_path(ec) / p;
  }
  return PathFromPosix(p.lexically_normal().string());
}

std::u16string Name(const std::string& utf8) { return TextFromUtf8(utf8); }

int Finish(const Parsed& p, int32_t status) {
  if (status == ZIP_OK) return 0;
  const std::string text = TextToUtf8(_ZIP_GetStatusText(status));
  CMLOG_Log(kModule, u"main (1)",
            u"ERROR! " + TextFromUtf8(p.command) + u" failed >" + _ZIP_GetStatusText(status) + u"<", 0);
  if (!ZipToolDetail().empty()) std::fprintf(stderr, "tessaloom-zip: %s\n", ZipToolDetail().c_str());
  std::fprintf(stderr, "tessaloom-zip: %s (%d)\n", text.c_str(), status);
  return 1;
}

// An end signal held during the edit is acted on now that the edit is over.
int Interrupted(const Parsed& p, int32_t status, int exitCode) {
  const int signal = EndSignalHeld();
  if (signal == 0) return exitCode;
  const std::string name = EndSignalName(signal);
  CMLOG_Log(kModule, u"main (2)",
            u"WARN! " + TextFromUtf8(p.command) + u" interrupted by " + TextFromUtf8(name) +
                (status == ZIP_OK ? u" after completing the edit" : u" after the edit ended in a failure"),
            1);
  std::fprintf(stderr, "tessaloom-zip: interrupted by %s after %s\n", name.c_str(),
               status == ZIP_OK ? "completing the edit" : "the edit ended in a failure");
  return 128 + signal;
}

}  // namespace

int main(int argc, char** argv) {
  Parsed p;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!optionsEnd && (a == "--help" || a == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!optionsEnd && a == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && a == "--sync") {
      if (p.options.count(a)) return Usage(a + " given twice");
      p.options[a] = "";
    } else if (!optionsEnd && a.size() > 2 && a.rfind("--", 0) == 0) {
      if (a != "--name" && a != "--date" && a != "--utf8") return Usage("unknown option " + a);
      if (i + 1 >= argc) return Usage(a + " needs a value");
      if (p.options.count(a)) return Usage(a + " given twice");
      p.options[a] = argv[++i];
    } else if (p.command.empty()) {
      p.command = a;
    } else {
      p.positional.push_back(a);
    }
  }
  if (p.command.empty()) return Usage("no command");

  struct Shape {
    size_t minArgs, maxArgs;
    std::vector<std::string> options;
  };
  const std::map<std::string, Shape> shapes = {
      {"list", {1, 1, {}}},           {"check", {1, 2, {}}},
      {"remove", {2, 2, {"--sync"}}}, {"add", {2, 2, {"--name", "--date", "--sync"}}},
      {"copy", {3, 3, {"--sync"}}},   {"touch", {2, 2, {"--date", "--utf8", "--sync"}}},
      {"extract", {2, 3, {}}},
  };
  const auto shape = shapes.find(p.command);
  if (shape == shapes.end()) return Usage("unknown command " + p.command);
  const auto& [minArgs, maxArgs, allowed] = shape->second;
  if (p.positional.size() < minArgs || p.positional.size() > maxArgs)
    return Usage("wrong number of arguments for " + p.command);
  for (const auto& [option, value] : p.options) {
    if (std::find(allowed.begin(), allowed.end(), option) == allowed.end())
      return Usage(option + " does not belong to " + p.command);
  }
  int32_t date = -1;
  if (p.options.count("--date")) {
    date = ParseDate(p.options["--date"]);
    if (date == -1) return Usage("not a date: " + p.options["--date"]);
  }
  int32_t utf8 = -1;
  if (p.options.count("--utf8")) {
    const std::string& v = p.options["--utf8"];
    if (v != "on" && v != "off") return Usage("--utf8 takes on or off");
    utf8 = v == "on" ? 1 : 0;
  }

  if (p.options.count("--sync")) _ZIP_SetSyncWrites(1);

  // The arguments are outside text: shown with their controls and stray bytes escaped.
  std::u16string line = u"tessaloom-zip " + TextEscapeForDisplay(TextFromNameBytes(p.command));
  for (const auto& a : p.positional) line += u" >" + TextEscapeForDisplay(TextFromNameBytes(a)) + u"<";
  CMLOG_Log(kModule, u"main (0)", line, 2);

  const auto& args = p.positional;
  int32_t status = ZIP_NOT_OK;
  if (p.command == "list") {
    status = ZipToolList(WinPath(args[0]));
  } else if (p.command == "check") {
    const std::u16string entry = args.size() > 1 ? Name(args[1]) : u"";
    status = ZipToolCheck(WinPath(args[0]), args.size() > 1 ? &entry : nullptr);
  } else if (p.command == "remove") {
    status = ZipToolRemove(WinPath(args[0]), Name(args[1]));
  } else if (p.command == "add") {
    const bool fromStdin = args[1] == "-";
    std::string name =
        p.options.count("--name") ? p.options["--name"] : std::filesystem::path(args[1]).filename().string();
    if (name.empty()) return Usage("no entry name for " + args[1]);
    status = ZipToolAdd(WinPath(args[0]), fromStdin ? u"" : WinPath(args[1]), Name(name), date);
  } else if (p.command == "copy") {
    status = ZipToolCopy(WinPath(args[0]), WinPath(args[1]), Name(args[2]));
  } else if (p.command == "touch") {
    status = ZipToolTouch(WinPath(args[0]), Name(args[1]), date == -1 ? Now() : date, utf8);
  } else if (p.command == "extract") {
    status = ZipToolExtract(WinPath(args[0]), Name(args[1]), args.size() > 2 ? WinPath(args[2]) : u"");
  }
  const int exitCode = Finish(p, status);
  return Interrupted(p, status, exitCode);
}
