#include "platform/console_screen.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/console_codes.h"
#include "platform/console_terminal.h"
#include "platform/text.h"

namespace {

// A write may take only part of the bytes, so the loop goes on from where it stopped. Any error
// but an interruption drops the rest silently.
void WriteOut(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// st_rdev identifies the device a special file stands for, so two descriptors opened through
// different names still compare equal.
bool DeviceOf(int fd, dev_t* device) {
  struct stat s;
  if (fstat(fd, &s) != 0) return false;
  *device = s.st_rdev;
  return true;
}

bool SameDevice(int a, int b) {
  dev_t da, db;
  return DeviceOf(a, &da) && DeviceOf(b, &db) && da == db;
}

// The terminal standard output writes to, opened by its name for the answer
// to the cursor question when standard input is not that terminal.
int OutputTerminal() {
  // Opened at the first call and kept for the life of the process; a failure (-1) is kept too.
  // O_NOCTTY stops the terminal from becoming the controlling one, and the device check rejects a
  // name that leads to another terminal.
  static int fd = [] {
    const char* name = ttyname(STDOUT_FILENO);
    if (name == nullptr) return -1;
    const int opened = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (opened >= 0 && !SameDevice(opened, STDOUT_FILENO)) {
      ::close(opened);
      return -1;
    }
    return opened;
  }();
  return fd;
}

// The terminal that left the cursor question unanswered.
bool g_silentKnown = false;
dev_t g_silentDevice = 0;

// Compares the device and not just the flag, so the question is asked again if standard output
// later refers to another terminal.
bool IsSilentTerminal() {
  dev_t device;
  return g_silentKnown && DeviceOf(STDOUT_FILENO, &device) && device == g_silentDevice;
}

void RememberSilentTerminal() {
  dev_t device;
  if (!DeviceOf(STDOUT_FILENO, &device)) return;
  g_silentDevice = device;
  g_silentKnown = true;
}

std::string Csi(int n, char final) { return std::string(kConsoleCsi) + std::to_string(n) + final; }

// The attribute last set through ConsoleSetColors, not one read from the terminal; colour
// sequences printed as text do not change it.
std::atomic<int> g_attribute{7};

// SGR for a classic attribute: the Windows colour bits are blue, green, red;
// the ANSI colour number has them the other way round.
std::string SgrOfAttribute(int attribute) {
  if (attribute == 7) return std::string(kConsoleDefaultColours);
  // Swaps bits 0 and 2, keeps bit 1 and drops the brightness bit, which picks the 90 or 100 range
  // instead. Attribute 0x1E has foreground 14, giving 90 + 3 = 93, and background 1, giving 40 + 4
  // = 44.
  auto ansi = [](int colour) { return ((colour & 1) << 2) | (colour & 2) | ((colour & 4) >> 2); };
  const int fg = attribute & 0xF;
  const int bg = (attribute >> 4) & 0xF;
  const int fgCode = (fg & 8 ? 90 : 30) + ansi(fg);
  const int bgCode = (bg & 8 ? 100 : 40) + ansi(bg);
  return std::string(kConsoleCsi) + std::to_string(fgCode) + ";" + std::to_string(bgCode) +
         kConsoleFinalColours;
}

}  // namespace

// F_GETFD fails only for a descriptor that is not open, so a file or pipe counts as output too.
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

int ConsoleGetWindowSize(int* columns, int* rows) { return ConsoleGetBufferSize(columns, rows); }

int ConsoleGetCursor(int* column, int* row) {
  *column = 0;
  *row = 0;
  if (!isatty(STDOUT_FILENO) || IsSilentTerminal()) return 0;
  // The terminal sends its reply as input, so it can be read from standard input only when both
  // are the same device.
  const bool fromStdin = isatty(STDIN_FILENO) && SameDevice(STDIN_FILENO, STDOUT_FILENO);
  const int fd = fromStdin ? STDIN_FILENO : OutputTerminal();
  if (fd < 0) return 0;
  // The answer must come back unechoed and without waiting for a line end.
  ConsoleKeyMode keyMode;
  const bool ownMode = !fromStdin && ConsoleEnterKeyMode(fd);

  WriteOut(kConsoleCursorQuery);
  std::string got;
  size_t begin = 0, end = 0;
  int reportRow = 0, reportColumn = 0;
  bool found = false;
  // One fixed deadline for the whole exchange: interruptions and typed keys do not extend the
  // wait.
  const int64_t deadline = ClockMonotonicMs() + kConsoleCursorReportWaitMs;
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
    // Searches everything received so far, since the reply may be split over several reads or
    // follow typed keys.
    if (ConsoleFindCursorReport(got, &begin, &end, &reportRow, &reportColumn)) {
      found = true;
      break;
    }
  }
  if (ownMode) ConsoleRestoreTerminal();
  // Cuts out only the report, so keys typed before and after it stay in their order.
  if (found) got.erase(begin, end - begin);
  // Keys typed while waiting belong to the key poll; on the output terminal they are no input of ours.
  if (fromStdin && !got.empty()) ConsoleKeepTypedAhead(got);
  // The report is 1-based, so a zero in it is treated like no answer.
  if (!found || reportRow < 1 || reportColumn < 1) {
    RememberSilentTerminal();
    return 0;
  }
  *column = reportColumn - 1;
  *row = reportRow - 1;
  return 1;
}

int ConsoleSetCursor(int column, int row) {
  ConsoleScreenUpdate update;
  if (!update.MoveTo(column, row)) return 0;
  update.Write();
  return 1;
}

int ConsoleGetTextAttribute(int* attribute) {
  *attribute = 0;
  if (!isatty(STDOUT_FILENO)) return 0;
  *attribute = g_attribute.load();
  return 1;
}

void ConsoleSetColors(int foreground, int background) {
  // Out-of-range colours change nothing; the valid range gives attributes 0 to 255.
  if (foreground < 0 || foreground >= 16 || background < 0 || background >= 16) return;
  if (!isatty(STDOUT_FILENO)) return;
  const int attribute = foreground + 16 * background;
  WriteOut(SgrOfAttribute(attribute));
  g_attribute.store(attribute);
}

ConsoleScreenUpdate::ConsoleScreenUpdate() {
  terminal_ = isatty(STDOUT_FILENO) != 0;
  // The size is taken once here, and MoveTo checks against it even if the window is resized later.
  // If it cannot be read, both stay 0 and every MoveTo fails.
  if (terminal_) ConsoleGetBufferSize(&columns_, &rows_);
}

// Text is kept even when the output is no terminal, whereas the moves are then left out.
void ConsoleScreenUpdate::Print(std::u16string_view text) { bytes_ += TextToUtf8(text); }

bool ConsoleScreenUpdate::MoveTo(int column, int row) {
  if (!terminal_ || column < 0 || row < 0 || column >= columns_ || row >= rows_) return false;
  bytes_ += std::string(kConsoleCsi) + std::to_string(row + 1) + ";" + std::to_string(column + 1) +
            kConsoleFinalCursorTo;
  return true;
}

// ESC [ 0 C moves one column on most terminals: a move of nothing writes nothing.
void ConsoleScreenUpdate::Forward(int columns) {
  if (terminal_ && columns > 0) bytes_ += Csi(columns, kConsoleFinalForward);
}

void ConsoleScreenUpdate::Back(int columns) {
  if (terminal_ && columns > 0) bytes_ += Csi(columns, kConsoleFinalBack);
}

void ConsoleScreenUpdate::Write() {
  if (!bytes_.empty()) WriteOut(bytes_);
  // Emptied even if the write broke off, so the object can be reused without repeating old output.
  bytes_.clear();
}
