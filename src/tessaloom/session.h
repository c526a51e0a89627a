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

// The arguments are argv[1..] as the shell split them. Returns the exit code (always 0).
int SessionRun(const std::vector<std::u16string>& arguments);
// Prints a console line, then logs the same text for the body (module "").
void SessionPrintAndLog(std::u16string_view location, std::u16string_view text, int32_t level);
// The close-event handler: the release, serialised with the main thread.
void SessionOnConsoleClose();
