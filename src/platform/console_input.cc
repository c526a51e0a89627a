#include "platform/console_input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"

namespace {

// ---- Terminal settings ------------------------------------------------------
// Plain globals: the signal handlers read them.

int g_termFd = -1;             // the terminal whose settings were changed
struct termios g_termSaved;    // as found before the change
struct termios g_termKeyMode;  // as set for the key mode
volatile sig_atomic_t g_termChanged = 0;
int g_keyModeDepth = 0;  // main thread only

void _OnFatalSignal(int signal) {
  const int savedErrno = errno;
  ConsoleRestoreTerminal();
  // The signal is blocked while its handler runs: it strikes again, with its
  // default action, as soon as the handler returns.
  ::signal(signal, SIG_DFL);
  raise(signal);
  errno = savedErrno;
}

// The job was stopped (the shell then took its own settings back) and resumed.
void _OnContinue(int) {
  const int savedErrno = errno;
  if (g_termChanged) tcsetattr(g_termFd, TCSANOW, &g_termKeyMode);
  errno = savedErrno;
}

void _InstallIfDefault(int signal, void (*handler)(int)) {
  struct sigaction current;
  if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

void _InstallRestorers() {
  static std::once_flag once;
  std::call_once(once, [] {
    atexit(ConsoleRestoreTerminal);
    _InstallIfDefault(SIGINT, _OnFatalSignal);
    _InstallIfDefault(SIGQUIT, _OnFatalSignal);
    _InstallIfDefault(SIGTERM, _OnFatalSignal);
    _InstallIfDefault(SIGCONT, _OnContinue);
  });
}

// Non-canonical, no echo, one byte at a time; signals and output processing stay.
bool _EnterKeyMode(int fd) {
  if (g_termChanged) return false;
  struct termios current;
  if (tcgetattr(fd, &current) != 0) return false;
  _InstallRestorers();
  g_termSaved = current;
  g_termKeyMode = current;
  g_termKeyMode.c_lflag &= ~(ICANON | ECHO | ECHONL);
  g_termKeyMode.c_cc[VMIN] = 1;
  g_termKeyMode.c_cc[VTIME] = 0;
  g_termFd = fd;
  g_termChanged = 1;
  // TCSANOW, not TCSAFLUSH: keys typed ahead must not be lost.
  tcsetattr(fd, TCSANOW, &g_termKeyMode);
  return true;
}

// ---- Output -----------------------------------------------------------------

void _WriteOut(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool _SameDevice(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// The terminal standard output writes to, opened by its name for the answer
// to the cursor question when standard input is not that terminal.
int _OutputTerminal() {
  static int fd = [] {
    const char* name = ttyname(STDOUT_FILENO);
    if (name == nullptr) return -1;
    const int opened = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (opened >= 0 && !_SameDevice(opened, STDOUT_FILENO)) {
      ::close(opened);
      return -1;
    }
    return opened;
  }();
  return fd;
}

// ---- Input bytes ------------------------------------------------------------

constexpr int kNoByte = -1;
constexpr int kEndOfInput = -2;
constexpr int kCursorReportWaitMs = 500;

std::mutex g_inputLock;
std::deque<unsigned char> g_typedAhead;  // read but not yet taken as keys
bool g_inputEnded = false;
char16_t g_pendingLowSurrogate = 0;
int g_lastKeyCode = 0;

bool _TakeTypedAhead(char* byte) {
  std::lock_guard<std::mutex> guard(g_inputLock);
  if (g_typedAhead.empty()) return false;
  *byte = static_cast<char>(g_typedAhead.front());
  g_typedAhead.pop_front();
  return true;
}

void _KeepTypedAhead(const std::string& bytes) {
  static std::once_flag once;
  std::call_once(once, [] { ConsoleSetPendingInput(&_TakeTypedAhead); });
  std::lock_guard<std::mutex> guard(g_inputLock);
  for (char c : bytes) g_typedAhead.push_back(static_cast<unsigned char>(c));
}

void _Unread(int byte) {
  std::lock_guard<std::mutex> guard(g_inputLock);
  g_typedAhead.push_front(static_cast<unsigned char>(byte));
}

// One byte of standard input within `waitMs`: the byte, kNoByte or kEndOfInput.
int _ReadByte(int waitMs) {
  {
    std::lock_guard<std::mutex> guard(g_inputLock);
    if (!g_typedAhead.empty()) {
      const int byte = g_typedAhead.front();
      g_typedAhead.pop_front();
      return byte;
    }
    if (g_inputEnded) return kEndOfInput;
  }
  struct pollfd p {};
  p.fd = STDIN_FILENO;
  p.events = POLLIN;
  const int ready = ::poll(&p, 1, waitMs);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return kNoByte;
  if (ready > 0 && !(p.revents & POLLNVAL)) {
    unsigned char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return kNoByte;
  }
  std::lock_guard<std::mutex> guard(g_inputLock);
  g_inputEnded = true;
  return kEndOfInput;
}

// ---- Keys -------------------------------------------------------------------

struct Key {
  char16_t ch = 0;  // 0: the key has no character
  int code = kKeyNone;
};

int _CodeOfPrintable(int c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + kKeyLetterA;
  if (c >= 'A' && c <= 'Z') return c - 'A' + kKeyLetterA;
  if (c >= '0' && c <= '9') return c;
  return c == ' ' ? kKeySpace : kKeyNone;
}

int _CodeOfFinal(int final) {
  switch (final) {
    case 'A':
      return kKeyUp;
    case 'B':
      return kKeyDown;
    case 'C':
      return kKeyRight;
    case 'D':
      return kKeyLeft;
    case 'H':
      return kKeyHome;
    case 'F':
      return kKeyEnd;
    case 'P':
      return kKeyF1;
    case 'Q':
      return kKeyF1 + 1;
    case 'S':
      return kKeyF1 + 3;
    default:
      return kKeyNone;
  }
}

// ESC [ n ~ by its number n.
int _CodeOfTilde(int n) {
  switch (n) {
    case 1:
    case 7:
      return kKeyHome;
    case 2:
      return kKeyInsert;
    case 3:
      return kKeyDelete;
    case 4:
    case 8:
      return kKeyEnd;
    case 5:
      return kKeyPageUp;
    case 6:
      return kKeyPageDown;
    case 15:
      return kKeyF1 + 4;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return kKeyF1 + 5 + (n - 17);
    case 23:
    case 24:
      return kKeyF1 + 10 + (n - 23);
    default:
      return kKeyNone;
  }
}

// After ESC [: parameter bytes, intermediate bytes, one final byte.
Key _DecodeCsi() {
  std::string parameters;
  for (;;) {
    const int c = _ReadByte(kConsoleEscWaitMs);
    if (c < 0) return Key{};
    if (c >= 0x30 && c <= 0x3F) {
      if (parameters.size() < 32) parameters += static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x2F) {
      // intermediate bytes name no key we know
    } else if (c >= 0x40 && c <= 0x7E) {
      if (c != '~') return Key{0, _CodeOfFinal(c)};
      int n = 0;
      for (char p : parameters) {
        if (p < '0' || p > '9') break;
        n = n * 10 + (p - '0');
        if (n > 1000) break;
      }
      return Key{0, _CodeOfTilde(n)};
    } else {
      // A broken sequence: the stray byte is a key of its own.
      _Unread(c);
      return Key{};
    }
  }
}

Key _DecodeEscape() {
  const int next = _ReadByte(kConsoleEscWaitMs);
  if (next == '[') return _DecodeCsi();
  if (next == 'O') {
    const int c = _ReadByte(kConsoleEscWaitMs);
    if (c < 0) return Key{};
    return Key{0, c == 'R' ? kKeyF1 + 2 : _CodeOfFinal(c)};
  }
  if (next >= 0) _Unread(next);
  return Key{0x1B, kKeyEscape};
}

// A UTF-8 sequence after its lead byte; U+FFFD for anything malformed.
Key _DecodeUtf8(int lead) {
  int count;
  uint32_t value;
  uint32_t lowest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1, value = lead & 0x1F, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2, value = lead & 0x0F, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3, value = lead & 0x07, lowest = 0x10000;
  } else {
    return Key{0xFFFD, kKeyNone};
  }
  for (int i = 0; i < count; ++i) {
    const int c = _ReadByte(kConsoleEscWaitMs);
    if (c < 0 || (c & 0xC0) != 0x80) {
      if (c >= 0) _Unread(c);
      return Key{0xFFFD, kKeyNone};
    }
    value = (value << 6) | static_cast<uint32_t>(c & 0x3F);
  }
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return Key{0xFFFD, kKeyNone};
  if (value >= 0x10000) {
    value -= 0x10000;
    g_pendingLowSurrogate = static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    return Key{static_cast<char16_t>(0xD800 + (value >> 10)), kKeyNone};
  }
  return Key{static_cast<char16_t>(value), kKeyNone};
}

Key _DecodeKey(int byte) {
  if (byte == '\r' || byte == '\n') return Key{u'\r', kKeyEnter};
  if (byte == 0x7F || byte == 0x08) return Key{u'\b', kKeyBackspace};
  if (byte == '\t') return Key{u'\t', kKeyTab};
  if (byte == 0x1B) return _DecodeEscape();
  if (byte < 0x20)
    return Key{static_cast<char16_t>(byte), byte >= 1 && byte <= 26 ? kKeyLetterA + byte - 1 : 0};
  if (byte < 0x80) return Key{static_cast<char16_t>(byte), _CodeOfPrintable(byte)};
  return _DecodeUtf8(byte);
}

// ---- Cursor report ----------------------------------------------------------

// Finds ESC [ row ; column R in `bytes`; its place goes to *begin and *end.
bool _FindCursorReport(const std::string& bytes, size_t* begin, size_t* end, int* row, int* column) {
  for (size_t start = bytes.find('\x1b'); start != std::string::npos; start = bytes.find('\x1b', start + 1)) {
    size_t i = start + 1;
    if (i >= bytes.size() || bytes[i] != '[') continue;
    ++i;
    int numbers[2] = {0, 0};
    bool ok = true;
    for (int part = 0; part < 2 && ok; ++part) {
      const size_t digits = i;
      while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9' && i - digits < 6)
        numbers[part] = numbers[part] * 10 + (bytes[i++] - '0');
      ok = i > digits && i < bytes.size() && bytes[i] == (part == 0 ? ';' : 'R');
      ++i;
    }
    if (!ok) continue;
    *begin = start;
    *end = i;
    *row = numbers[0];
    *column = numbers[1];
    return true;
  }
  return false;
}

std::atomic<int> g_attribute{7};

// SGR for a classic attribute: the Windows colour bits are blue, green, red;
// the ANSI colour number has them the other way round.
std::string _SgrOfAttribute(int attribute) {
  if (attribute == 7) return "\x1b[0m";
  auto ansi = [](int colour) { return ((colour & 1) << 2) | (colour & 2) | ((colour & 4) >> 2); };
  const int fg = attribute & 0xF;
  const int bg = (attribute >> 4) & 0xF;
  const int fgCode = (fg & 8 ? 90 : 30) + ansi(fg);
  const int bgCode = (bg & 8 ? 100 : 40) + ansi(bg);
  return "\x1b[" + std::to_string(fgCode) + ";" + std::to_string(bgCode) + "m";
}

}  // namespace

// ---- Public -----------------------------------------------------------------

std::u16string ConsolePollKey() {
  g_lastKeyCode = kKeyNone;
  if (g_pendingLowSurrogate != 0) {
    const char16_t low = g_pendingLowSurrogate;
    g_pendingLowSurrogate = 0;
    return std::u16string(1, low);
  }
  const int byte = _ReadByte(0);
  if (byte == kNoByte) return {};
  const Key key = byte == kEndOfInput ? Key{0x1B, kKeyEscape} : _DecodeKey(byte);
  g_lastKeyCode = key.code;
  return key.ch != 0 ? std::u16string(1, key.ch) : std::u16string();
}

int ConsoleLastKeyCode() { return g_lastKeyCode; }

bool ConsoleInputEnded() {
  std::lock_guard<std::mutex> guard(g_inputLock);
  return g_inputEnded && g_typedAhead.empty();
}

ConsoleKeyMode::ConsoleKeyMode() {
  if (g_keyModeDepth++ == 0 && isatty(STDIN_FILENO)) _EnterKeyMode(STDIN_FILENO);
}

ConsoleKeyMode::~ConsoleKeyMode() {
  if (--g_keyModeDepth == 0) ConsoleRestoreTerminal();
}

void ConsoleRestoreTerminal() {
  if (g_termChanged) {
    tcsetattr(g_termFd, TCSANOW, &g_termSaved);
    g_termChanged = 0;
  }
}

int ConsoleHasOutput() { return fcntl(STDOUT_FILENO, F_GETFD) != -1 ? 1 : 0; }

int ConsoleGetBufferSize(int* columns, int* rows) {
  *columns = 0;
  *rows = 0;
  struct winsize size {};
  if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 ||
      size.ws_row == 0)
    return 0;
  *columns = size.ws_col;
  *rows = size.ws_row;
  return 1;
}

int ConsoleGetCursor(int* column, int* row) {
  *column = 0;
  *row = 0;
  if (!isatty(STDOUT_FILENO)) return 0;
  const bool fromStdin = isatty(STDIN_FILENO) && _SameDevice(STDIN_FILENO, STDOUT_FILENO);
  const int fd = fromStdin ? STDIN_FILENO : _OutputTerminal();
  if (fd < 0) return 0;
  // The answer must come back unechoed and without waiting for a line end.
  ConsoleKeyMode keyMode;
  const bool ownMode = !fromStdin && _EnterKeyMode(fd);

  _WriteOut("\x1b[6n");
  std::string got;
  size_t begin = 0, end = 0;
  int reportRow = 0, reportColumn = 0;
  bool found = false;
  const int64_t deadline = ClockMonotonicMs() + kCursorReportWaitMs;
  for (;;) {
    const int64_t left = deadline - ClockMonotonicMs();
    if (left <= 0) break;
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLNVAL)) break;
    char chunk[64];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
    if (_FindCursorReport(got, &begin, &end, &reportRow, &reportColumn)) {
      found = true;
      break;
    }
  }
  if (ownMode) ConsoleRestoreTerminal();
  if (found) got.erase(begin, end - begin);
  // Keys typed while waiting belong to the key poll; on the output terminal they are no input of ours.
  if (fromStdin && !got.empty()) _KeepTypedAhead(got);
  if (!found || reportRow < 1 || reportColumn < 1) return 0;
  *column = reportColumn - 1;
  *row = reportRow - 1;
  return 1;
}

int ConsoleSetCursor(int column, int row) {
  int columns, rows;
  if (!ConsoleGetBufferSize(&columns, &rows)) return 0;
  if (column < 0 || row < 0 || column >= columns || row >= rows) return 0;
  _WriteOut("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H");
  return 1;
}

int ConsoleGetTextAttribute(int* attribute) {
  *attribute = 0;
  if (!isatty(STDOUT_FILENO)) return 0;
  *attribute = g_attribute.load();
  return 1;
}

void ConsoleSetColors(int foreground, int background) {
  if (foreground < 0 || foreground >= 16 || background < 0 || background >= 16) return;
  if (!isatty(STDOUT_FILENO)) return;
  const int attribute = foreground + 16 * background;
  _WriteOut(_SgrOfAttribute(attribute));
  g_attribute.store(attribute);
}

void ConsoleIdleWait(int milliseconds) {
  static std::once_flag once;
  std::call_once(once, [] { ClockSetTimerResolution(1); });
  ClockSleepMs(milliseconds);
}
