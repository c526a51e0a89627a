// tessaloom-zip: the command-line front end of the ZIP editing module.
//
// Each command takes its paths in Windows form (converted by main from the
// POSIX paths of the command line) and returns a status code of packer_zip;
// main turns it into the exit code and the message on standard error.
// Standard output carries only what a command produces (a listing, "ZIP OK",
// an extracted entry); everything else goes to the log like the rest of the
// system. Single-threaded, no state between commands. The edits (remove,
// add, copy, touch) hold the end signals (platform/signals.h) while they
// change an archive, so that an interrupt takes effect when the edit is done.
#pragma once

#include <cstdint>
#include <string>

// list: one tab-separated line per entry (mode 3).
int32_t ZipToolList(const std::u16string& archive);
// check: the archive (mode 1) or one entry of it (mode 2); prints "ZIP OK".
int32_t ZipToolCheck(const std::u16string& archive, const std::u16string* entry);
int32_t ZipToolRemove(const std::u16string& archive, const std::u16string& entry);
// add: `file` empty means standard input, read into memory.
int32_t ZipToolAdd(const std::u16string& archive, const std::u16string& file, const std::u16string& name,
                   int32_t date);
// copy: mode 4 on the source, then mode 5 on the target (replace or append).
int32_t ZipToolCopy(const std::u16string& target, const std::u16string& source, const std::u16string& entry);
// touch: mode 6; date -1 keeps the date, utf8 1 sets, 0 clears, -1 keeps the flag.
int32_t ZipToolTouch(const std::u16string& archive, const std::u16string& entry, int32_t date, int32_t utf8);
// extract: to `outFile`, or to standard output when it is empty.
int32_t ZipToolExtract(const std::u16string& archive, const std::u16string& entry,
                       const std::u16string& outFile);

// Why the last failing command failed, when its status code alone does not say; empty otherwise.
const std::string& ZipToolDetail();
