// tessaloom-zip: lists, tests, extracts and edits ZIP archives in place from
// the command line. Parses the arguments with getopt_long against the
// command table (commands.h), runs one command and maps its outcome to the
// exit code: 0 success, 1 failure, 2 usage, 128 + n when end signal n came
// while an edit ran (the edit completes first).
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "tessaloom_zip/commands.h"
#include "tl_version.h"

namespace {

constexpr char16_t kModule[] = u"tessaloom_zip";
constexpr char kTry[] = "Try 'tessaloom-zip --help'\n";

// The options of all commands; each command's row says which it takes.
struct OptionRow {
  // Doubles as the value getopt_long returns for the long form, so each row needs a bit of its own
  // that is neither 'h' nor kVersion.
  ZipToolOption bit;
  char shortName;  // 0: long form only
  const char* longName;
  const char* value;  // the value's name, nullptr for a flag
  // Where main stores the value. It goes together with value: a row with a target but no value
  // name would assign a null optarg to a string, and one with a value name but no target would
  // drop what the user typed.
  std::string ZipToolContext::*target;
  const char* help;
};

const std::vector<OptionRow>& Options() {
  static const std::vector<OptionRow> kOptions = {
      {kOptIgnoreCase, 'i', "ignore-case", nullptr, nullptr,
       "match entry names and patterns without regard to case; a name (not a pattern) that then matches "
       "several different entries is refused"},
      {kOptLong, 'l', "long", nullptr, nullptr, "list: a table of size, date and name with totals"},
      {kOptDir, 'd', "dir", "DIR", &ZipToolContext::dir,
       "extract: write the entries below DIR (made when missing), never outside it"},
      {kOptOverwrite, 'o', "overwrite", nullptr, nullptr, "extract: replace existing files"},
      {kOptNever, 'n', "never-overwrite", nullptr, nullptr, "extract: keep existing files without a word"},
      {kOptRecursive, 'r', "recursive", nullptr, nullptr,
       "add: add the files below each folder, in sorted order"},
      {kOptName, 0, "name", "NAME", &ZipToolContext::name, "add: the entry name for a single FILE"},
      {kOptDate, 0, "date", "DATE", &ZipToolContext::date,
       "add, touch: the entry date (add: default the file's modification time)"},
      {kOptUtf8, 0, "utf8", "on|off", &ZipToolContext::utf8, "touch: set or clear the entry's UTF-8 flag"},
      {kOptEntry, 0, "entry", "ENTRY", &ZipToolContext::entry,
       "comment: show or set this entry's comment instead of the archive's"},
      {kOptSync, 0, "sync", nullptr, nullptr,
       "edits: make each step that a later one depends on durable on disk (fsync), so that the edit "
       "also survives a power loss or a failing device (the default)"},
      {kOptNoSync, 0, "no-sync", nullptr, nullptr,
       "edits: no fsync; the edit survives the death of the process but not a power loss (for scratch "
       "archives)"},
      // add's habits of zip: zip -u, -f, -y and -D
      {kOptUpdate, 'u', "update", nullptr, nullptr,
       "add: only files that are new to the archive or newer than their entry"},
      {kOptFreshen, 'f', "freshen", nullptr, nullptr,
       "add: only replace entries whose file is newer; add nothing new"},
      {kOptSymlinks, 'y', "symlinks", nullptr, nullptr,
       "add: store symbolic links as links (their text), instead of what they lead to"},
      {kOptNoDirEntries, 'D', "no-dir-entries", nullptr, nullptr, "add: with -r, no entries for the folders"},
      // The habits of unzip and zip -d.
      {kOptExclude, 'x', "exclude", nullptr, nullptr,
       "the arguments after it are patterns of entries to leave out (as unzip -x, zip -x)"},
      {kOptQuiet, 'q', "quiet", nullptr, nullptr,
       "say less: list names only (-l: no header or totals), test and check nothing on success"},
      {kOptVerbose, 'v', "verbose", nullptr, nullptr,
       "say more: list as unzip -v, test, extract and remove one line per entry"},
      {kOptJunkPaths, 'j', "junk-paths", nullptr, nullptr,
       "extract: write each entry under the last part of its name only (as unzip -j)"},
      {kOptPipe, 'p', "pipe", nullptr, nullptr,
       "extract: the entries' data to standard output, nothing else there (as unzip -p)"},
      {kOptKeepSpecial, 'K', "keep-setuid", nullptr, nullptr,
       "extract: keep the set-user-ID, set-group-ID and sticky bits of Unix entries (as unzip -K)"},
      {kOptTo, 0, "to", "FILE", &ZipToolContext::to,
       "extract: write the one entry named to FILE (a file or a device)"},
  };
  return kOptions;
}

// Without a short letter, four spaces stand in for "-x, ", so the long names line up in one
// column.
std::string OptionText(const OptionRow& o) {
  std::string s = o.shortName ? std::string("-") + o.shortName + ", " : "    ";
  s += std::string("--") + o.longName;
  if (o.value) s += std::string(" ") + o.value;
  return s;
}

// Words wrapped to lines of at most 78 columns, the later ones indented.
std::string Wrapped(const std::string& first, const std::string& text, size_t indent) {
  std::string out = first, word;
  size_t column = first.size();
  // Places the collected word and empties it. Runs of spaces give empty words, which are dropped,
  // so they collapse to one space.
  auto flush = [&] {
    if (word.empty()) return;
    // The 1 is the space before the word: at column 70 a word of 7 ends at 78 and stays, one of 8
    // goes to the next line. The second condition keeps a word too long for any line from breaking
    // again on a line that is still empty; it simply runs over.
    if (column + 1 + word.size() > 78 && column > indent) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > indent || !out.empty()) {
      // No space is added after the indent of a new line or after a first that already ends in
      // padding, which keeps the columns straight.
      if (!out.empty() && out.back() != ' ') {
        out += ' ';
        ++column;
      }
    }
    out += word;
    column += word.size();
    word.clear();
  };
  for (char ch : text) {
    if (ch == ' ') {
      flush();
    } else {
      word += ch;
    }
  }
  // The last word has no space after it, so the loop alone would lose it.
  flush();
  return out + "\n";
}

// How a message names an option: its long form.
std::string OptionName(const OptionRow& o) { return std::string("--") + o.longName; }

std::string HelpText() {
  std::string s =
      "usage: tessaloom-zip COMMAND [OPTION...] ARGUMENT...\n"
      "       tessaloom-zip --help | --version\n"
      "\n"
      "Lists, tests, extracts and edits ZIP archives in place (single disk; ZIP64 and more than 4 GiB too).\n"
      "\n"
      "Commands:\n";
  for (const ZipToolCommand& c : ZipToolCommands()) {
    std::string line = std::string(c.name) + " " + c.arguments;
    for (const OptionRow& o : Options()) {
      if (c.options & o.bit) {
        line += " [";
        line += o.shortName ? std::string("-") + o.shortName : std::string("--") + o.longName;
        if (o.value) line += std::string(" ") + o.value;
        line += "]";
      }
    }
    s += Wrapped("  ", line, 6) + Wrapped("      ", c.help, 6);
  }
  s += "\nOptions:\n";
  for (const OptionRow& o : Options()) {
    std::string text = OptionText(o);
    text.resize(std::max<size_t>(text.size() + 2, 26), ' ');
    s += Wrapped("  " + text, o.help, 28);
  }
  s += "  -h, --help                show this help\n"
       "      --version             show the version\n"
       "\n"
       "DATE is \"YYYY-MM-DD hh:mm:ss\" local time, from 1980-01-01 00:00:00 to 2038-01-19 03:14:07.\n"
       "An ENTRY is an entry's stored name, or else a pattern as unzip and zip -d read them: '*' any\n"
       "run of characters ('/' too), '?' one, [...] one of a set ([!...] none of it), '\\' takes the\n"
       "next character as it is; quote patterns from the shell. Names and patterns are matched byte\n"
       "for byte unless -i is given. -x PATTERN... leaves out what its patterns match.\n"
       "\n"
       "While an edit (remove, add, copy, touch, rename, comment, chmod) changes an archive, SIGINT,\n"
       "SIGTERM, SIGHUP and SIGQUIT are held: the edit completes, then the tool says so on standard\n"
       "error and exits with 128 + the signal's number. An edit cut off otherwise (a crash, SIGKILL,\n"
       "a power loss unless --no-sync) is completed or undone by the next command on the archive, or\n"
       "by recover.\n"
       "\n"
       "Exit status: 0 success, 1 failure, 2 usage error, 128 + n after signal n.\n"
       "\n"
       "Log: every step goes to " +
       std::string(PathInstalledLayout()
                       ? "$XDG_STATE_HOME/tessaloom/YYYY-MM-DD_tessaloom-zip.txt (without XDG_STATE_HOME:\n"
                         "~/.local/state/tessaloom/), or"
                       : "log/YYYY-MM-DD_tessaloom-zip.txt in the folder of the executable, or") +
       "\nto the per-user temporary folder ($XDG_RUNTIME_DIR, else $TMPDIR/tessaloom-<uid>/ or\n"
       "/tmp/tessaloom-<uid>/) when that folder cannot be made or takes no file; thresholds come from\n"
       "[LogLevel] of tessaloom-zip.ini beside the executable. Failures are also told on standard\n"
       "error; so is an interrupted edit that a command completed or undid before its own work.\n";
  return s;
}

// Returns the exit code as well as printing, so that main can leave with a single return from any
// stage.
int Usage(const std::string& why) {
  std::fprintf(stderr, "tessaloom-zip: %s\n%s", why.c_str(), kTry);
  return kExitUsage;
}

// An end signal held during the edit is acted on now that the edit is over.
int Interrupted(const std::string& command, int exitCode) {
  const int signal = EndSignalHeld();
  if (signal == 0) return exitCode;
  const std::string name = EndSignalName(signal);
  const bool ok = exitCode == kExitOk;
  CMLOG_Log(kModule, u"main (2)",
            u"WARN! " + TextFromUtf8(command) + u" interrupted by " + TextFromUtf8(name) +
                (ok ? u" after completing the edit" : u" after the edit ended in a failure"),
            1);
  std::fprintf(stderr, "tessaloom-zip: interrupted by %s after %s\n", name.c_str(),
               ok ? "completing the edit" : "the edit ended in a failure");
  // The shell's convention for a process ended by a signal: SIGINT is 2 and gives 130.
  return 128 + signal;
}

}  // namespace

int main(int argc, char** argv) {
  // Beyond ulimit -f a write fails and is reported; it does not end the tool.
  IgnoreFileSizeSignal();
  ZipToolContext c;
  std::vector<option> longOptions;
  // '-': the arguments that are no options come back in their order (as 1),
  // so that those behind -x are known. A long option answers kLongFrom + its row.
  std::string shortOptions = "-:h";
  constexpr int kLongFrom = 256;
  for (const OptionRow& o : Options()) {
    longOptions.push_back({o.longName, o.value ? required_argument : no_argument, nullptr,
                           kLongFrom + static_cast<int>(&o - Options().data())});
    if (o.shortName) {
      shortOptions += o.shortName;
      if (o.value) shortOptions += ':';
    }
  }
  constexpr int kHelp = 'h', kVersion = 1 << 30;
  longOptions.push_back({"help", no_argument, nullptr, kHelp});
  longOptions.push_back({"version", no_argument, nullptr, kVersion});
  longOptions.push_back({nullptr, 0, nullptr, 0});

  opterr = 0;
  int got;
  std::vector<std::string> positional;
  bool excluding = false;
  while ((got = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr)) != -1) {
    if (got == 1) {
      (excluding && !positional.empty() ? c.exclude : positional).push_back(optarg);
      continue;
    }
    if (got == kHelp) {
      std::fputs(HelpText().c_str(), stdout);
      return kExitOk;
    }
    if (got == kVersion) {
      std::printf("tessaloom-zip %s\n", kTessaloomVersion);
      return kExitOk;
    }
    if (got == '?' || got == ':') {
      // A short option names itself in optopt; a long one is the argument just read.
      const bool letter = (optopt >= 'a' && optopt <= 'z') || (optopt >= 'A' && optopt <= 'Z');
      const std::string shown = letter ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
      return Usage(got == ':' ? "option " + shown + " needs a value" : "unknown option " + shown);
    }
    const OptionRow* row = nullptr;
    if (got >= kLongFrom && got < kLongFrom + static_cast<int>(Options().size())) row = &Options()[got - kLongFrom];
    for (const OptionRow& o : Options())
      if (o.shortName && got == o.shortName) row = &o;
    if (row == nullptr) return Usage("unknown option");
    // -x may come again: each starts patterns to leave out.
    if (c.Has(row->bit) && row->bit != kOptExclude) return Usage(OptionName(*row) + " given twice");
    c.given |= row->bit;
    if (row->target) c.*(row->target) = optarg;
    if (row->bit == kOptExclude) excluding = true;
  }
  // Behind "--" every argument is positional (and still excluded behind -x).
  for (int i = optind; i < argc; ++i) (excluding && !positional.empty() ? c.exclude : positional).push_back(argv[i]);
  if (positional.empty()) return Usage("no command");
  c.command = positional.front();
  c.args.assign(positional.begin() + 1, positional.end());
  if (c.Has(kOptExclude) && c.exclude.empty()) return Usage("-x needs a PATTERN");
  if (c.Has(kOptQuiet) && c.Has(kOptVerbose)) return Usage("-q and -v exclude each other");

  const ZipToolCommand* command = nullptr;
  for (const ZipToolCommand& row : ZipToolCommands())
    if (c.command == row.name) command = &row;
  if (command == nullptr) return Usage("unknown command " + c.command);
  if (c.args.size() < command->minArgs || c.args.size() > command->maxArgs)
    return Usage(c.command + " takes " + command->arguments);
  for (const OptionRow& o : Options())
    if (c.Has(o.bit) && !(command->options & o.bit))
      return Usage(OptionName(o) + " does not belong to " + c.command);

  // An in-place edit holds the only copy of the archive: durable unless asked otherwise.
  if (c.Has(kOptSync) && c.Has(kOptNoSync)) return Usage("--sync and --no-sync exclude each other");
  ZIP_SetSyncWrites(c.Has(kOptNoSync) ? 0 : 1);
  if (FileStandardIsTerminal(2)) c.progress.terminal = stderr;

  // An installed tool logs into the user's state folder, not beside itself in
  // a folder such as /usr/bin. Set here, before the first line, and not
  // earlier, so that --help, --version and usage errors make no folder. No
  // state folder to be had (empty) counts as a folder not ready: the
  // temporary folder takes over.
  if (PathInstalledLayout()) CMLOG_SetLogFolder(PathStateFolder());

  // The arguments are outside text: escaped, so that a name cannot break the log's lines.
  std::u16string line = u"tessaloom-zip " + TextEscapeForDisplay(TextFromNameBytes(c.command));
  for (const auto& a : c.args) line += u" >" + TextEscapeForDisplay(TextFromNameBytes(a)) + u"<";
  CMLOG_Log(kModule, u"main (0)", line, 2);

  // An edit cut off earlier that a command completes or undoes before its own
  // work changes the archive under the user's eyes: said on standard error.
  ZIP_SetRecoveryHook(&ZipToolTellRecovery, &c);
  int exitCode = command->run(c);
  if (exitCode == kExitUsage) return Usage(c.usage);
  if (exitCode != kExitOk)
    CMLOG_Log(kModule, u"main (1)", u"ERROR! " + TextFromUtf8(c.command) + u" failed", 0);
  return Interrupted(c.command, exitCode);
}
