// The byte reader's queue, shared by the POSIX and the Windows rooms: the
// bytes read but not yet taken (typed ahead, or given back), and whether the
// input has ended. Its lock guards both; a room that reads on a thread of
// its own waits on it with a condition variable.
#pragma once

#include <deque>
#include <mutex>

struct ConsoleTypedAhead {
  std::mutex lock;
  std::deque<unsigned char> bytes;
  bool ended = false;
};

// The one queue of the process.
ConsoleTypedAhead& ConsoleQueue();
// The first queued byte, taken; else kConsoleEndOfInput once the input has
// ended, else kConsoleNoByte (the room reads its input then).
int ConsoleTakeQueued();
// Marks the input as ended; kConsoleEndOfInput.
int ConsoleMarkInputEnded();
