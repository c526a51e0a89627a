// The stream head dump: the first 12288 bytes of every *.m2ts file of the
// disc's BDMV\STREAM\ folder, each an entry of a new ZIP archive in the
// output folder (DumpOutputFolder) named after the local date and time
// (YYYYMMDD_hhmmss.zip), and the log file as the last entry.
//
// Only the disc's own regular files are read: an entry that is a FIFO, a
// socket, a device or a link leading out of the drive's root folder is passed
// over as a folder is, with a log line (level 1) that names it and says why.
// Each stream file is opened without blocking and without read-ahead.
//
// The first failure ends the dump (printed and logged). What is open then
// (head buffer, listing, archive, stream file) stays registered in the release
// registry, so the archive is completed by the end-of-program release. The
// dump holds the session lock from start to end, so the release of the
// close-event watcher never runs while it works; when the session is asked
// to end, the dump stops before its next stream file and leaves the rest to
// that release. Main thread only.
#pragma once

#include <string>
#include <string_view>

// Where the archive goes: the executable's folder, or in an installed build
// (PathInstalledLayout), whose executable lies in a folder such as /usr/bin,
// the current folder, where the log goes too (SessionRun). Ends in '\'.
std::u16string DumpOutputFolder();

// Returns when the dump is over or has stopped at a failure.
void DumpStreamHeads(std::u16string_view driveText);
