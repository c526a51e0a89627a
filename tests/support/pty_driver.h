// A pseudo-terminal for driving a program as a person at a terminal would.
//
// The child (a program, or a function run in a forked copy of the test) has
// the slave side as its controlling terminal, standard input and output. The
// master side is a small terminal of its own: a reader thread keeps the raw
// output, a screen of rows x columns (printable text, CR, LF, BS, TAB, cursor
// moves ESC [ r ; c H and A/B/C/D, erasing K and J), the window title (ESC ] 0 ;
// ... BEL) and the SGR sequences seen, and it answers the cursor position
// question ESC [ 6 n the way a terminal does, from its own cursor (unless told
// to be silent).
//
// One driver at a time per test process: forking while another driver's
// reader thread runs would copy a process with a lock held.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ts {

class PtyDriver {
 public:
  explicit PtyDriver(int rows = 24, int columns = 80);
  ~PtyDriver();
  PtyDriver(const PtyDriver&) = delete;
  PtyDriver& operator=(const PtyDriver&) = delete;

  // Starts argv[0] (a path) with the arguments in `workDir` (when not empty).
  bool Spawn(const std::vector<std::string>& argv, const std::string& workDir = "");
  // Runs `body` in a forked child; its result is the child's exit code.
  bool RunInChild(const std::function<int()>& body);

  // Sends bytes as keys typed on the keyboard.
  void Type(std::string_view keys);
  // Waits until the output from byte `from` on holds `needle`; the offset just
  // after it, or std::string::npos when it did not come within the time.
  size_t WaitFor(std::string_view needle, size_t from = 0, int timeoutMs = 20000);
  // Waits until the terminal has been asked `count` cursor position questions
  // (and has answered them, unless it is silent).
  bool WaitForCursorQueries(int count, int timeoutMs = 20000);
  // From now on the terminal leaves the cursor question unanswered, as some
  // terminals do; it still counts the questions.
  void SilenceCursorReports();

  std::string Output() const;      // every byte the child wrote
  std::string Row(int row) const;  // one screen row (UTF-8), trailing blanks removed
  int CursorRow() const;           // 0-based
  int CursorColumn() const;        // 0-based
  std::string Title() const;
  std::vector<std::string> Sgr() const;  // the parameters of every ESC [ ... m, in order
  int CursorQueries() const;

  // True when the terminal is in line mode (canonical input with echo).
  bool LineMode() const;
  // Puts the terminal in line mode, as a shell does when it takes the terminal back.
  bool SetLineMode();
  // Sends a signal to the child.
  void Signal(int signal);
  // The terminal goes away (the window is closed): the master is closed, so
  // the child's session gets SIGHUP.
  void HangUp();
  // The child's exit code, 128 + signal number when a signal ended it, or -1
  // when it did not end within the time.
  int Wait(int timeoutMs = 20000);

 private:
  void StartReader();
  void StopReader();
  void ReaderLoop();
  void FeedByte(const char* data, size_t size);
  void PutChar(char32_t c);
  void LineFeed();
  void HandleCsi(char final);
  void Reply(const std::string& bytes);

  const int rows_;
  const int columns_;
  int master_ = -1;
  pid_t pid_ = -1;
  int exitCode_ = -1;
  bool exited_ = false;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::thread reader_;
  bool stop_ = false;

  // Terminal state, under lock_.
  std::string output_;
  std::vector<std::u32string> screen_;
  int row_ = 0;
  int column_ = 0;
  std::string title_;
  std::vector<std::string> sgr_;
  int queries_ = 0;
  bool silent_ = false;
  enum class State { Text, Escape, Csi, Osc, OscEscape } state_ = State::Text;
  std::string sequence_;
  char32_t utf8Value_ = 0;
  int utf8Left_ = 0;
};

}  // namespace ts
