// The session driver: the program body, run once on the main thread.
//
// Start-up (log module, ZIP writer, "Default" threshold 3, console with its
// title and close-event handler, banner), the session's work, and the common
// end reached from every path: "Press ENTER to exit", one line read, console
// closed, the end-of-program release, exit code 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The arguments are argv[1..] as the shell split them. Returns the exit code
// (always 0); after a close event it does not return (the event ends the process).
int SessionRun(const std::vector<std::u16string>& arguments);
// The close-event handler (hang-up or SIGTERM), on the watcher thread: asks
// the dump to stop, then runs the release once the session lock can be had
// within kSessionReleaseWaitMs; when it cannot, it logs and prints that the
// archive could not be completed. The platform then ends the process.
void SessionOnConsoleClose();
constexpr int64_t kSessionReleaseWaitMs = 3000;
