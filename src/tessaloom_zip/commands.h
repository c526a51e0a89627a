// tessaloom-zip: the command-line front end of the ZIP editing module.
//
// One table of commands (name, arguments, options, function, one line of
// help) from which main makes the dispatch, the usage line and --help. Each
// command gets a ZipToolContext with its arguments and options, its output
// streams, and the place for its outcome; nothing is kept between a command
// and its caller elsewhere. Paths on the command line are POSIX paths and go
// through PathFromPosix; entry names are UTF-8.
//
// Standard output carries what a command produces (a listing, an entry's
// data, a summary); failures go to standard error as
// "tessaloom-zip: <archive or file>: <what failed>: <reason>", and every step
// to the log like the rest of the system. The edits (remove, add, copy,
// touch, rename, comment, chmod) hold the end signals (platform/signals.h) while they change an
// archive, so that an interrupt takes effect when the edit is done.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "modules/packer_zip/packer_zip.h"

// Options, as bits of a command's row.
enum ZipToolOption : uint32_t {
  kOptIgnoreCase = 1u << 0,  // -i, --ignore-case
  kOptRecursive = 1u << 1,   // -r, --recursive
  kOptOverwrite = 1u << 2,   // -o, --overwrite
  kOptNever = 1u << 3,       // -n, --never-overwrite
  kOptDir = 1u << 4,         // -d, --dir DIR
  kOptLong = 1u << 5,        // -l, --long
  kOptName = 1u << 6,        // --name NAME
  kOptDate = 1u << 7,        // --date DATE
  kOptUtf8 = 1u << 8,        // --utf8 on|off
  kOptSync = 1u << 9,        // --sync
  kOptNoSync = 1u << 10,     // --no-sync
  // add's habits of zip (-u, -f, -y, -D), in bits of their own
  kOptUpdate = 1u << 20,        // -u, --update
  kOptFreshen = 1u << 21,       // -f, --freshen
  kOptSymlinks = 1u << 22,      // -y, --symlinks
  kOptNoDirEntries = 1u << 23,  // -D, --no-dir-entries
  kOptEntry = 1u << 24,         // --entry ENTRY
  // The habits of unzip and zip -d.
  kOptExclude = 1u << 25,      // -x, --exclude: the arguments behind it are patterns to leave out
  kOptQuiet = 1u << 26,        // -q, --quiet
  kOptVerbose = 1u << 27,      // -v, --verbose
  kOptJunkPaths = 1u << 28,    // -j, --junk-paths
  kOptPipe = 1u << 29,         // -p, --pipe
  kOptKeepSpecial = 1u << 30,  // -K, --keep-setuid
  kOptTo = 1u << 31,           // --to FILE
};

// Progress of a long edit on a terminal: what was printed last.
struct ZipToolProgress {
  std::FILE* terminal = nullptr;  // standard error when it is a terminal, else none
  std::string archive;
  int lastPercent = -1;
  bool compressing = false;  // the line shown is an addition's files compressed
};

struct ZipToolContext {
  std::string command;
  std::vector<std::string> args;  // the positional arguments after the command
  uint32_t given = 0;             // ZipToolOption bits given
  std::string name, date, utf8, dir, to;
  std::string entry;  // --entry
  std::vector<std::string> exclude;  // the patterns behind -x
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  ZipToolProgress progress;
  // A usage error found by the command itself (one line), instead of running.
  std::string usage;

  bool Has(ZipToolOption o) const { return (given & o) != 0; }
};

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct ZipToolCommand {
  const char* name;
  const char* arguments;  // as the usage line shows them
  size_t minArgs;
  size_t maxArgs;  // kManyArgs: no limit
  uint32_t options;
  int (*run)(ZipToolContext& context);  // an exit code
  const char* help;                     // one line
};
constexpr size_t kManyArgs = static_cast<size_t>(-1);

// The table, in the order --help shows it.
const std::vector<ZipToolCommand>& ZipToolCommands();

// Long-running edits move more than this before a progress line shows.
constexpr int64_t kZipToolProgressFrom = 64ll << 20;
// An addition of at least this many files shows its files compressed.
constexpr int64_t kZipToolProgressFilesFrom = 1000;

// The recovery hook (ZIP_SetRecoveryHook) of the tool, with the context as
// its `context`: one line on the context's error stream,
// "tessaloom-zip: ARCHIVE: an interrupted edit was completed first" (or
// "... undone first"), ARCHIVE as the command line named it.
void ZipToolTellRecovery(std::u16string_view ZipFile, ZipRecoveryOutcome outcome, void* context);
