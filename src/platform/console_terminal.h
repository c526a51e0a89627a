// The terminal's key mode and the one reader of standard input's bytes.
//
// Key mode. While a ConsoleKeyMode object lives, a terminal on standard input
// is in non-canonical mode without echo (ISIG stays on, so Ctrl+C still ends
// the process). The saved settings come back when the last ConsoleKeyMode
// goes away and on every way out of the process: exit (atexit), the hang-up
// path (the close handler calls ConsoleRestoreTerminal) and SIGINT, SIGQUIT
// and SIGTERM, whose handler restores the terminal and re-raises the signal
// with its default action (unless the program installed a handler of its own
// first). Once ConsoleOpen's watcher holds SIGHUP and SIGTERM blocked, those
// two go to the close handler instead, which restores the terminal before the
// release (the session's handler does so). After SIGCONT (the job was stopped and resumed) the key mode is put
// back.
//
// Byte reader. Every byte of standard input that the console takes goes
// through ConsoleReadByte, one read(2) of one byte at a time, so that nothing
// is read beyond the key being decoded. Bytes read ahead (while the screen
// awaits a cursor report, or the byte that ended a sequence it could not
// belong to) wait in the typed-ahead queue, which is read first, by the key
// poll and by ConsoleReadLine alike. Once standard input reports its end (or
// an error), the reader says so for good.
//
// Called from the main thread; ConsoleRestoreTerminal may be called from any
// thread and from signal handlers. The queue is locked, the rest is not.
//
// On Windows (windows/console_terminal.cc) the key mode clears the console
// input's ENABLE_LINE_INPUT and ENABLE_ECHO_INPUT (processed input stays, so
// Ctrl+C still ends the process), and puts the mode back when the last
// ConsoleKeyMode goes, at exit and on every control event. Only a standard
// input that is no console has bytes: a file's are read directly, a pipe's
// on a reader thread, one byte per request, so that no wait is longer than
// asked. On a console the reader gives only the queue's bytes; the key poll
// and ConsoleReadLine take key events and lines from the console itself.
#pragma once

#include <string_view>

// Key mode for as long as the object lives; nested objects share one mode.
class ConsoleKeyMode {
 public:
  ConsoleKeyMode();
  ~ConsoleKeyMode();
  ConsoleKeyMode(const ConsoleKeyMode&) = delete;
  ConsoleKeyMode& operator=(const ConsoleKeyMode&) = delete;
};
// Puts the terminal settings back as they were before the key mode; async-signal-safe.
void ConsoleRestoreTerminal();
// Puts the terminal `fd` into key mode when no key mode is on yet; true when
// it did, and the caller then ends it with ConsoleRestoreTerminal.
bool ConsoleEnterKeyMode(int fd);

constexpr int kConsoleNoByte = -1;      // nothing arrived within the wait
constexpr int kConsoleEndOfInput = -2;  // standard input has ended

// One byte of standard input within `waitMs` (0: only what is there now):
// the byte, kConsoleNoByte or kConsoleEndOfInput.
int ConsoleReadByte(int waitMs);
// Puts a byte back in front of the queue, to be read again first.
void ConsoleUnreadByte(int byte);
// Appends bytes read from standard input elsewhere to the queue.
void ConsoleKeepTypedAhead(std::string_view bytes);
// True once standard input has reported its end and the queue is empty.
bool ConsoleInputEnded();
