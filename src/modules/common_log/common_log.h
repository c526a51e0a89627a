// common_log: the leveled log of the whole system.
//
// Owns the level numbers and tags, the per-module threshold table, the log
// file and its path, and the format of a log line. A line is written when its
// level is at most the module's threshold (the module's own entry, else
// "Default"); it goes to "<exe folder>\log\YYYY-MM-DD_<exe name>.txt" (an
// installed tool's folder instead, CMLOG_SetLogFolder), or to the per-user
// temporary folder when that folder cannot be made ready or written (when
// there is no safe temporary folder either, lines are dropped). The file is
// opened at the first written line, appended to (O_APPEND, one write
// per line with its CR LF, never buffered) and kept open until the process
// ends. The log folder must be a folder of the user's own (no link to one),
// the log a regular file of the user's own with one name, opened from a
// descriptor of its folder without following a link: a "log" link, a link
// or a second name planted under the log's predictable name would otherwise
// make the program append to a file of the planter's choice and ship it in
// the archive. Such a place counts as not ready, and the log goes to the
// temporary folder. Thresholds come from the group [LogLevel] of the INI file
// beside the executable.
//
// State: module-wide, set up before main() runs and never freed. The writer
// is serialised by one re-entrant lock, so any thread may log; the threshold
// table has a lock of its own. Callers must not log from a signal handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Levels: 0 error, 1 warning, 2 information, 3 debug, 4 trace.
void CMLOG_Log(std::u16string_view module, std::u16string_view location, std::u16string_view message,
               int32_t level);
// Builds the message only when the line passes its threshold.
template <class BuildMessage>
void CMLOG_LogLazy(std::u16string_view module, std::u16string_view location, int32_t level,
                   BuildMessage&& build);
// Sets one module's threshold (or "Default"'s), creating the entry. Level first.
void CMLOG_SetLogLevel(int32_t level, std::u16string_view module);
// The current log file path; computed (and stored) when still empty, not opened.
std::u16string CMLOG_GetLogFile();
// The folder (Windows form, ending in '\') in which the log lies from the
// next path computation on, in place of "<exe folder>\log\": an installed
// tool's state folder or working folder (PathInstalledLayout). It is made
// ready as that one is, and when it cannot be, the temporary folder takes
// over; an empty text is a folder that is never ready. Called first thing in
// main(), before any line is written; a log already open stays where it is.
void CMLOG_SetLogFolder(std::u16string_view folder);
// Whether a folder was set with CMLOG_SetLogFolder, and which (into *folder).
bool CMLOG_ChosenLogFolder(std::u16string* folder);

// Working procedures.
int32_t _GetLogLevel(std::u16string_view module);
std::u16string _GetLogLevelTag(int32_t level);
void _WriteLogLine(std::u16string_view text);
std::u16string _BuildLogFilePath();
// 0 ready, 1 the drive does not exist, 2 creating a folder failed (or the
// folder there is a link or another user's, or no file can be made in it),
// 3 not an acceptable folder text.
int32_t _PrepareLogDirectory(std::u16string_view folder);
bool _IsValidLogDirectory(std::u16string_view folder);
std::u16string _GetIniFile();
void _LoadLogLevels();
// The threshold value rule of the INI file: sign, "$" hex, "%" binary or
// decimal digits, low 32 bits of a 64-bit number, 0 when no digit.
int32_t CMLOG_ParseLogLevelValue(std::u16string_view value);

// Test seam: closes the log file, empties the path, restarts the millisecond
// origin and rebuilds the table as at start-up (Default = 2, then the INI file).
void CMLOG_ResetModuleForTest();

template <class BuildMessage>
void CMLOG_LogLazy(std::u16string_view module, std::u16string_view location, int32_t level,
                   BuildMessage&& build) {
  if (level <= _GetLogLevel(module)) {
    const std::u16string message = build();
    CMLOG_Log(module, location, message, level);
  }
}
