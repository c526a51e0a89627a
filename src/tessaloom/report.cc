/*
 * Sends one text to both the console and the log, in either order, and hands out what the threads
 * share: one lock made on first use and an atomic end flag that is raised here and not lowered.
 */
#include "tessaloom/report.h"

#include <atomic>

#include "modules/common_log/common_log.h"
#include "platform/console.h"

namespace {

std::atomic<bool> g_endRequested{false};

}  // namespace

void ReportPrintAndLog(std::u16string_view location, std::u16string_view text, int32_t level) {
  ConsolePrintLine(text);
  CMLOG_Log(u"", location, text, level);
}

void ReportLogThenPrint(std::u16string_view location, std::u16string_view text, int32_t level) {
  CMLOG_Log(u"", location, text, level);
  ConsolePrintLine(text);
}

std::recursive_timed_mutex& SessionLock() {
  // Never destroyed: the watcher thread may still take it while the process ends.
  static auto* lock = new std::recursive_timed_mutex();
  return *lock;
}

void SessionRequestEnd() { g_endRequested.store(true); }

bool SessionEndRequested() { return g_endRequested.load(); }
