/*
 * Forks a child onto the slave side of a pseudo-terminal and plays the terminal on the master
 * side. Spawn or RunInChild starts a reader thread, which polls the master and hands what it reads
 * to FeedByte, the parser that updates the screen, cursor, title and counters. That state is
 * changed under lock_ and announced through changed_, and the waits and getters take the same
 * lock. stop_ works both ways: StopReader sets it to end the reader, and the reader sets it when
 * no more output can come.
 */
#include "support/pty_driver.h"

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace ts {

namespace {

// U+00E9 takes the two-byte branch: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
std::string ToUtf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The numbers of a CSI parameter text ("12;5"); missing ones are 0.
std::vector<int> Numbers(const std::string& parameters) {
  // Starting with one 0 keeps the list from being empty, so HandleCsi can read n[0] unchecked.
  // ";5" gives {0, 5}, and "?25" gives {25} because other characters are skipped.
  std::vector<int> numbers(1, 0);
  for (char c : parameters) {
    if (c == ';')
      numbers.push_back(0);
    else if (c >= '0' && c <= '9')
      numbers.back() = numbers.back() * 10 + (c - '0');
  }
  return numbers;
}

}  // namespace

PtyDriver::PtyDriver(int rows, int columns)
    : rows_(rows), columns_(columns), screen_(static_cast<size_t>(rows), std::u32string(columns, U' ')) {}

PtyDriver::~PtyDriver() {
  if (pid_ > 0 && !exited_) {
    // The child is killed and reaped while the reader still runs, and the master is closed only
    // after the reader is joined, since the reader polls that descriptor.
    kill(pid_, SIGKILL);
    Wait(20000);
  }
  StopReader();
  if (master_ >= 0) close(master_);
}

bool PtyDriver::Spawn(const std::vector<std::string>& argv, const std::string& workDir) {
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows_);
  size.ws_col = static_cast<unsigned short>(columns_);
  const pid_t pid = forkpty(&master_, nullptr, nullptr, &size);
  if (pid < 0) return false;
  if (pid == 0) {
    // The child leaves by _exit so that it runs none of the test's exit handlers and flushes none
    // of its copied stdio buffers. Spawn has returned true by then; the caller learns of a failed
    // chdir (126) or exec (127) from Wait.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  StartReader();
  return true;
}

bool PtyDriver::RunInChild(const std::function<int()>& body) {
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows_);
  size.ws_col = static_cast<unsigned short>(columns_);
  const pid_t pid = forkpty(&master_, nullptr, nullptr, &size);
  if (pid < 0) return false;
  // The exit status carries the low 8 bits of the result, so a body returning 300 is reported as
  // 44.
  if (pid == 0) _exit(body());
  pid_ = pid;
  StartReader();
  return true;
}

void PtyDriver::Type(std::string_view keys) {
  size_t done = 0;
  while (done < keys.size()) {
    // A write may take only part of the keys, so done moves on by what was accepted. An error
    // other than EINTR drops the rest.
    const ssize_t n = write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

size_t PtyDriver::WaitFor(std::string_view needle, size_t from, int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  size_t found = std::string::npos;
  changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    // The search starts again at `from` on each wake-up, so a needle split over two reads is
    // found. Passing the returned offset as the next `from` avoids matching the same text twice.
    found = from <= output_.size() ? output_.find(needle, from) : std::string::npos;
    return found != std::string::npos || stop_;
  });
  if (found == std::string::npos) found = from <= output_.size() ? output_.find(needle, from) : found;
  return found == std::string::npos ? found : found + needle.size();
}

bool PtyDriver::WaitForCursorQueries(int count, int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  // The wait also ends when stop_ is set, so the count is tested once more, with the lock still
  // held.
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    return queries_ >= count || stop_;
  }) && queries_ >= count;
}

void PtyDriver::SilenceCursorReports() {
  std::lock_guard<std::mutex> guard(lock_);
  silent_ = true;
}

std::string PtyDriver::Output() const {
  std::lock_guard<std::mutex> guard(lock_);
  return output_;
}

std::string PtyDriver::Row(int row) const {
  std::lock_guard<std::mutex> guard(lock_);
  // A row outside the screen throws std::out_of_range. The line is a copy, so trimming it leaves
  // the screen alone.
  std::u32string line = screen_.at(static_cast<size_t>(row));
  while (!line.empty() && line.back() == U' ') line.pop_back();
  std::string out;
  for (char32_t c : line) out += ToUtf8(c);
  return out;
}

int PtyDriver::CursorRow() const {
  std::lock_guard<std::mutex> guard(lock_);
  return row_;
}

int PtyDriver::CursorColumn() const {
  std::lock_guard<std::mutex> guard(lock_);
  return column_;
}

std::string PtyDriver::Title() const {
  std::lock_guard<std::mutex> guard(lock_);
  return title_;
}

std::vector<std::string> PtyDriver::Sgr() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sgr_;
}

int PtyDriver::CursorQueries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queries_;
}

bool PtyDriver::LineMode() const {
  // The master shares the slave's settings.
  struct termios t;
  return tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

bool PtyDriver::SetLineMode() {
  struct termios t;
  if (tcgetattr(master_, &t) != 0) return false;
  t.c_lflag |= ICANON | ECHO;
  return tcsetattr(master_, TCSANOW, &t) == 0;
}

void PtyDriver::Signal(int signal) {
  // Once Wait has reaped the child, its process number may belong to another process, so nothing
  // is sent.
  if (pid_ > 0 && !exited_) kill(pid_, signal);
}

void PtyDriver::HangUp() {
  // The reader must be joined first, or it could poll a descriptor number that has been closed or
  // reused. The -1 keeps the destructor from closing it again.
  StopReader();
  if (master_ >= 0) close(master_);
  master_ = -1;
}

int PtyDriver::Wait(int timeoutMs) {
  // A child can be reaped only once, so later calls answer from the stored code.
  if (exited_) return exitCode_;
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // A child ended by SIGKILL (9) gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Let the reader take what the child wrote before it ended.
      std::unique_lock<std::mutex> guard(lock_);
      // The wait is bounded because a grandchild may hold the slave open, and then the reader sees
      // no end of output.
      changed_.wait_for(guard, std::chrono::seconds(5), [&] { return stop_; });
      return exitCode_;
    }
    // A timeout does not kill the child, so Wait may be called again.
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    usleep(5000);
  }
}

void PtyDriver::StartReader() {
  reader_ = std::thread([this] { ReaderLoop(); });
}

void PtyDriver::StopReader() {
  {
    // The lock is released before the join; the reader takes it too, and holding it here would
    // deadlock.
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void PtyDriver::ReaderLoop() {
  char buffer[4096];
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stop_) break;
    }
    struct pollfd p {};
    p.fd = master_;
    p.events = POLLIN;
    // The 50 ms limit brings the loop back to the stop_ test even when the child is quiet.
    const int ready = poll(&p, 1, 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: every slave descriptor is closed
    // The lock covers the whole block, including a cursor report sent from FeedByte, so a woken
    // waiter finds the question counted and already answered.
    std::lock_guard<std::mutex> guard(lock_);
    FeedByte(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> guard(lock_);
  stop_ = true;
  changed_.notify_all();
}

void PtyDriver::Reply(const std::string& bytes) {
  // The master is written by the reader thread only here; a full terminal
  // input queue cannot happen with the few bytes of a report.
  (void)!write(master_, bytes.data(), bytes.size());
}

void PtyDriver::LineFeed() {
  // The column stays as it is. At the bottom the top row is dropped and a blank one added, so
  // screen_ keeps rows_ rows.
  if (row_ + 1 < rows_) {
    ++row_;
  } else {
    screen_.erase(screen_.begin());
    screen_.emplace_back(columns_, U' ');
  }
}

void PtyDriver::PutChar(char32_t c) {
  // The wrap is delayed: after the 80th character of 80 columns column_ is 80, and only the next
  // character moves to a new row. Code that indexes or reports by column_ must therefore limit it
  // first.
  if (column_ >= columns_) {
    column_ = 0;
    LineFeed();
  }
  screen_[static_cast<size_t>(row_)][static_cast<size_t>(column_)] = c;
  ++column_;
}

void PtyDriver::HandleCsi(char final) {
  const std::vector<int> n = Numbers(sequence_);
  // A missing or zero parameter takes the fallback. On 24 rows "99;5" with H gives row_ 23 and
  // column_ 4.
  auto arg = [&](size_t i, int fallback) { return i < n.size() && n[i] > 0 ? n[i] : fallback; };
  switch (final) {
    case 'H':
    case 'f':
      row_ = std::min(arg(0, 1), rows_) - 1;
      column_ = std::min(arg(1, 1), columns_) - 1;
      break;
    case 'A':
      row_ = std::max(0, row_ - arg(0, 1));
      break;
    case 'B':
      row_ = std::min(rows_ - 1, row_ + arg(0, 1));
      break;
    case 'C':
      column_ = std::min(columns_ - 1, column_ + arg(0, 1));
      break;
    case 'D':
      column_ = std::max(0, std::min(column_, columns_ - 1) - arg(0, 1));
      break;
    case 'K':
      for (int c = std::min(column_, columns_); c < columns_; ++c) screen_[row_][c] = U' ';
      break;
    case 'J':
      // Clearing the screen leaves the cursor where it is.
      if (n[0] == 2)
        for (auto& line : screen_) line.assign(columns_, U' ');
      break;
    case 'm':
      sgr_.push_back(sequence_);
      break;
    case 'n':
      if (n[0] == 6) {
        // Questions count even when silent. The report is 1-based, and a pending wrap at column_
        // 80 is reported as column 80.
        ++queries_;
        if (!silent_)
          Reply("\x1b[" + std::to_string(row_ + 1) + ";" +
                 std::to_string(std::min(column_, columns_ - 1) + 1) + "R");
      }
      break;
    default:
      break;
  }
}

void PtyDriver::FeedByte(const char* data, size_t size) {
  // Parser state lives in members, so an escape sequence or UTF-8 character cut by the end of one
  // read continues in the next.
  output_.append(data, size);
  for (size_t i = 0; i < size; ++i) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    switch (state_) {
      case State::Escape:
        if (b == '[') {
          state_ = State::Csi;
          sequence_.clear();
        } else if (b == ']') {
          state_ = State::Osc;
          sequence_.clear();
        } else {
          state_ = State::Text;
        }
        continue;
      case State::Csi:
        // Bytes 0x40 to 0x7E end a CSI sequence; digits, ';' and '?' lie below and are collected.
        if (b >= 0x40 && b <= 0x7E) {
          HandleCsi(static_cast<char>(b));
          state_ = State::Text;
        } else {
          sequence_ += static_cast<char>(b);
        }
        continue;
      case State::Osc:
      case State::OscEscape:
        if (b == 0x07 || (state_ == State::OscEscape && b == '\\')) {
          if (sequence_.rfind("0;", 0) == 0 || sequence_.rfind("2;", 0) == 0) title_ = sequence_.substr(2);
          state_ = State::Text;
        } else if (b == 0x1B) {
          state_ = State::OscEscape;
        } else {
          sequence_ += static_cast<char>(b);
          state_ = State::Osc;
        }
        continue;
      case State::Text:
        break;
    }
    // 0xC3 leaves the value 3 with one byte to come; 0xA9 then makes (3 << 6) | 0x29, which is
    // U+00E9.
    if (utf8Left_ > 0 && (b & 0xC0) == 0x80) {
      utf8Value_ = (utf8Value_ << 6) | (b & 0x3F);
      if (--utf8Left_ == 0) PutChar(utf8Value_);
      continue;
    }
    // A character broken off by another byte is dropped, and that byte is handled on its own.
    utf8Left_ = 0;
    if (b == 0x1B) {
      state_ = State::Escape;
    } else if (b == '\r') {
      column_ = 0;
    } else if (b == '\n') {
      LineFeed();
    } else if (b == '\b') {
      column_ = std::max(0, std::min(column_, columns_ - 1) - 1);
    } else if (b == '\t') {
      // Stops are 8 apart: column 3 goes to 8, while 78 of 80 columns would go to 80 and is held
      // at 79.
      column_ = std::min(columns_ - 1, (column_ / 8 + 1) * 8);
    } else if (b == 0x07) {
      // bell
    } else if (b >= 0xC0) {
      utf8Left_ = b >= 0xF0 ? 3 : (b >= 0xE0 ? 2 : 1);
      utf8Value_ = b & (b >= 0xF0 ? 0x07 : (b >= 0xE0 ? 0x0F : 0x1F));
    } else if (b >= 0x20 && b < 0x80) {
      PutChar(b);
    }
  }
}

}  // namespace ts
