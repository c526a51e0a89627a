// The console facility on the Windows console API.
//
// Output. On a console, text goes out as UTF-16 through WriteConsoleW; on
// anything else (a pipe, a file) as UTF-8 through WriteFile. A write that
// fails (the reader of a pipe went away: ERROR_NO_DATA, ERROR_BROKEN_PIPE)
// drops the rest of its text; the program goes on.
//
// Close event. SetConsoleCtrlHandler delivers CTRL_CLOSE_EVENT (the window
// is closed), CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT (the session ends)
// on a thread the system starts for it. Those three run the close handler,
// on a thread of its own again, and the control thread waits for it at most
// kConsoleCloseBoundMs; then it returns FALSE and the system's default
// handling ends the process (ExitProcess). When the handler is not done in
// time, the process is ended with TerminateProcess instead: ExitProcess
// would run the C runtime's exit work, which may wait for a lock the hung
// handler holds. The system itself ends a process whose control handler
// takes longer than its own timeout (5 s for the close event), so on
// Windows the bound is the shorter of the two. CTRL_C_EVENT and
// CTRL_BREAK_EVENT are left to the default handling: the process ends at
// once, without the release.
//
// Output never holds a thread for ever once the close event has come: the
// writes go through a writer thread, which the asking thread stops waiting
// for (see TheWriter below), and the threads that are inside a console write
// or read are cut loose with CancelSynchronousIo in every slice of the wait,
// until the handler is done, so that a thread that holds what the handler
// needs while it prints to a pipe nobody reads lets go of it. Only console
// I/O is cancelled: a thread in a file's read or write is left alone.
#include "platform/console.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_terminal.h"
#include "platform/windows/console_windows.h"

namespace {

std::atomic<ConsoleCloseHandler> g_closeHandler{nullptr};
std::atomic<bool> g_handlerInstalled{false};
std::atomic<bool> g_closing{false};
std::atomic<bool> g_allocated{false};

constexpr DWORD kWaitSliceMs = 50;
// WriteConsoleW has taken at most 64 KiB per call on older systems.
constexpr size_t kConsoleChunkUnits = 8192;

// ---- Threads inside console I/O ---------------------------------------------

std::mutex g_ioLock;
std::vector<HANDLE> g_threadsInIo;  // real handles of the threads now in console I/O

HANDLE CurrentThreadHandle() {
  thread_local HANDLE self = [] {
    HANDLE h = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return static_cast<HANDLE>(nullptr);
    return h;
  }();
  return self;
}

// Marks the calling thread as inside a console write or read for its lifetime.
// The lock makes sure a cancel never reaches the thread after it left: the
// thread waits for the lock before it goes on to any other I/O.
class InConsoleIo {
 public:
  InConsoleIo() : self_(CurrentThreadHandle()) {
    if (self_ == nullptr) return;
    std::lock_guard<std::mutex> guard(g_ioLock);
    g_threadsInIo.push_back(self_);
  }
  ~InConsoleIo() {
    if (self_ == nullptr) return;
    std::lock_guard<std::mutex> guard(g_ioLock);
    auto it = std::find(g_threadsInIo.begin(), g_threadsInIo.end(), self_);
    if (it != g_threadsInIo.end()) g_threadsInIo.erase(it);
  }
  InConsoleIo(const InConsoleIo&) = delete;
  InConsoleIo& operator=(const InConsoleIo&) = delete;

 private:
  HANDLE self_;
};

void CancelConsoleIo() {
  std::lock_guard<std::mutex> guard(g_ioLock);
  for (HANDLE thread : g_threadsInIo) CancelSynchronousIo(thread);
}

// ---- Writing ------------------------------------------------------------------

void WriteBytes(HANDLE out, const char* data, size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
    DWORD written = 0;
    BOOL ok;
    {
      InConsoleIo inIo;
      ok = WriteFile(out, data, chunk, &written, nullptr);
    }
    if (!ok || written == 0) return;
    data += written;
    size -= written;
  }
}

std::string Utf8Of(std::u16string_view text) {
  if (text.empty()) return {};
  const wchar_t* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int size = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, size, out.data(), needed, nullptr, nullptr);
  return out;
}

std::u16string TextOfUtf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
  if (needed <= 0) return {};
  std::u16string out(static_cast<size_t>(needed), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, reinterpret_cast<wchar_t*>(out.data()), needed);
  return out;
}

// ---- Close event ----------------------------------------------------------------

DWORD WINAPI RunCloseHandler(void* handler) {
  reinterpret_cast<ConsoleCloseHandler>(handler)();
  return 0;
}

bool IsInvalidHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  SetLastError(NO_ERROR);
  return GetFileType(h) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE;
}

}  // namespace

BOOL WINAPI ConsoleControlEvent(DWORD type) {
  if (type != CTRL_CLOSE_EVENT && type != CTRL_LOGOFF_EVENT && type != CTRL_SHUTDOWN_EVENT) return FALSE;
  // A second event while the first one's release runs: that one ends the process.
  if (g_closing.exchange(true)) {
    Sleep(INFINITE);
    return FALSE;
  }
  const ConsoleCloseHandler handler = g_closeHandler.load();
  if (handler == nullptr) return FALSE;
  HANDLE worker = CreateThread(nullptr, 0, RunCloseHandler, reinterpret_cast<void*>(handler), 0, nullptr);
  if (worker == nullptr) return FALSE;
  const ULONGLONG end = GetTickCount64() + kConsoleCloseBoundMs;
  bool done = false;
  for (;;) {
    CancelConsoleIo();
    const ULONGLONG now = GetTickCount64();
    if (now >= end) break;
    if (WaitForSingleObject(worker, static_cast<DWORD>(std::min<ULONGLONG>(kWaitSliceMs, end - now))) ==
        WAIT_OBJECT_0) {
      done = true;
      break;
    }
  }
  CloseHandle(worker);
  if (!done) TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return FALSE;
}

HANDLE ConsoleStdHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool ConsoleIsConsoleHandle(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}

namespace {

// Writes now, on the calling thread, as long as it takes.
void WriteNow(std::u16string_view text) {
  HANDLE out = ConsoleStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || text.empty()) return;
  if (!ConsoleIsConsoleHandle(out)) {
    const std::string bytes = Utf8Of(text);
    WriteBytes(out, bytes.data(), bytes.size());
    return;
  }
  while (!text.empty()) {
    size_t chunk = std::min(text.size(), kConsoleChunkUnits);
    // Never split a surrogate pair between two calls.
    if (chunk < text.size() && text[chunk - 1] >= 0xD800 && text[chunk - 1] <= 0xDBFF) --chunk;
    DWORD written = 0;
    BOOL ok;
    {
      InConsoleIo inIo;
      ok = WriteConsoleW(out, text.data(), static_cast<DWORD>(chunk), &written, nullptr);
    }
    if (!ok || written == 0) return;
    text.remove_prefix(std::min<size_t>(written, text.size()));
  }
}


// The writer thread: it does every write of the standard output, in the
// order they were asked for, while the thread that asked waits for it in
// slices. Before the close event the asker waits as long as the write takes;
// after it, one slice at most, and a write not done by then is dropped (a
// write not begun is skipped). So no asker is held by an output that takes
// nothing (a pipe nobody reads, a console window in Quick Edit selection),
// even where CancelSynchronousIo cannot cut the write short (Wine cannot,
// for a pipe). Made once and never freed: the thread outlives every static.
struct WriteJob {
  std::u16string text;
  bool done = false;
  bool dropped = false;
};

struct Writer {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::shared_ptr<WriteJob>> queue;
};

Writer& TheWriter() {
  static Writer* writer = [] {
    Writer* w = new Writer;
    std::thread([w] {
      std::unique_lock<std::mutex> guard(w->lock);
      for (;;) {
        w->changed.wait(guard, [w] { return !w->queue.empty(); });
        const std::shared_ptr<WriteJob> job = w->queue.front();
        w->queue.pop_front();
        if (job->dropped) continue;
        guard.unlock();
        WriteNow(job->text);
        guard.lock();
        job->done = true;
        w->changed.notify_all();
      }
    }).detach();
    return w;
  }();
  return *writer;
}

}  // namespace

void ConsoleWriteText(std::u16string_view text) {
  if (text.empty() || ConsoleStdHandle(STD_OUTPUT_HANDLE) == nullptr) return;
  Writer& writer = TheWriter();
  auto job = std::make_shared<WriteJob>();
  job->text.assign(text);
  std::unique_lock<std::mutex> guard(writer.lock);
  writer.queue.push_back(job);
  writer.changed.notify_all();
  bool lastSlice = false;
  while (!job->done) {
    if (g_closing.load()) {
      if (lastSlice) {
        job->dropped = true;
        return;
      }
      lastSlice = true;
    }
    writer.changed.wait_for(guard, std::chrono::milliseconds(kWaitSliceMs), [&] { return job->done; });
  }
}

void ConsoleInstallCloseHandler(ConsoleCloseHandler onClose) {
  g_closeHandler.store(onClose);
  if (g_handlerInstalled.exchange(true)) return;
  SetConsoleCtrlHandler(ConsoleControlEvent, TRUE);
}

// A handle that is missing, or names nothing open, becomes the NUL device, so
// that nothing the program opens later is taken for its standard input or output.
void ConsoleOpenStandardHandles() {
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD std : which) {
    if (!IsInvalidHandle(GetStdHandle(std))) continue;
    const DWORD access = std == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
    HANDLE nul = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (nul != INVALID_HANDLE_VALUE) SetStdHandle(std, nul);
  }
}

int ConsoleOpen(std::u16string_view title, ConsoleCloseHandler onClose) {
  // A process started without a console (from a program that has none) gets
  // one of its own. AllocConsole points the standard handles at it; those
  // that were redirected (a pipe, a file) stay as they were.
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE before[3];
  for (int i = 0; i < 3; ++i) before[i] = GetStdHandle(which[i]);
  if (AllocConsole()) {
    g_allocated.store(true);
    for (int i = 0; i < 3; ++i)
      if (!IsInvalidHandle(before[i]) && !ConsoleIsConsoleHandle(before[i])) SetStdHandle(which[i], before[i]);
  }
  ConsoleInstallCloseHandler(onClose);
  const std::u16string terminated(title);
  SetConsoleTitleW(reinterpret_cast<const wchar_t*>(terminated.c_str()));
  return 1;
}

void ConsolePrint(std::u16string_view text) { ConsoleWriteText(text); }

// WriteConsoleW and WriteFile keep nothing back: the line is out once they return.
void ConsolePrintLine(std::u16string_view text) { ConsoleWriteText(std::u16string(text) + u"\r\n"); }

std::u16string ConsoleReadLine() {
  constexpr size_t kMaxLine = 4096;
  HANDLE in = ConsoleStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr) return {};
  DWORD saved = 0;
  if (GetConsoleMode(in, &saved)) {
    SetConsoleMode(in, saved | ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    std::u16string line;
    bool ended = false;
    while (!ended) {
      char16_t buffer[1024];
      DWORD got = 0;
      BOOL ok;
      {
        InConsoleIo inIo;
        ok = ReadConsoleW(in, buffer, static_cast<DWORD>(std::size(buffer)), &got, nullptr);
      }
      // A failed read (cut loose by the close event) or no characters ends the line.
      if (!ok || got == 0) break;
      for (DWORD i = 0; i < got; ++i) {
        // The line ends with CR LF; a longer line than the buffer comes in several reads.
        if (buffer[i] == u'\n') {
          ended = true;
          break;
        }
        if (buffer[i] == u'\r') continue;
        if (line.size() < kMaxLine) line += buffer[i];
      }
    }
    SetConsoleMode(in, saved);
    return line;
  }
  // Not a console: its bytes up to the next CR or LF, the typed-ahead ones first.
  std::string bytes;
  for (;;) {
    const int c = ConsoleReadByte(-1);
    if (c == kConsoleNoByte) continue;
    if (c < 0 || c == '\n' || c == '\r') break;
    if (bytes.size() < kMaxLine * 4) bytes += static_cast<char>(c);
  }
  std::u16string line = TextOfUtf8(bytes);
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  return line;
}

void ConsoleClose() {
  if (g_allocated.exchange(false)) FreeConsole();
}
