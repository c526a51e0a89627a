// The stream head dump: the first 12288 bytes of every *.m2ts file of the
// disc's BDMV\STREAM\ folder, each an entry of a new ZIP archive beside the
// executable named after the local date and time (YYYYMMDD_hhmmss.zip), and
// the log file as the last entry.
//
// The first failure ends the dump (printed and logged). What is open then
// (head buffer, listing, archive, stream file) stays registered in the release
// registry, so the archive is completed by the end-of-program release. The
// dump holds the session lock from start to end, so the release of the
// close-event watcher never runs while it works. Main thread only.
#pragma once

#include <string_view>

// Returns when the dump is over or has stopped at a failure.
void DumpStreamHeads(std::u16string_view driveText);
