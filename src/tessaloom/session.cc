#include "tessaloom/session.h"

#include <string>

#include "modules/common_log/common_log.h"
#include "platform/console.h"
#include "platform/console_input.h"
#include "tessaloom/drive_select.h"
#include "tessaloom/dump.h"
#include "tessaloom/release.h"

namespace {

constexpr char16_t kTitle[] = u"Tessaloom 0.02";
constexpr char16_t kHyphens[] = u"-----------------------------------------------------------";

void _CommonEnd() {
  ConsolePrintLine(u"Press ENTER to exit");
  (void)ConsoleReadLine();
  ConsoleClose();
  ReleaseAll();
}

}  // namespace

void SessionPrintAndLog(std::u16string_view location, std::u16string_view text, int32_t level) {
  ConsolePrintLine(text);
  CMLOG_Log(u"", location, text, level);
}

// Runs on the hang-up watcher thread. The terminal may still be in key mode
// when the window goes away; the release waits for the dump to let go of the
// session lock.
void SessionOnConsoleClose() {
  ConsoleRestoreTerminal();
  ReleaseAll();
}

int SessionRun(const std::vector<std::u16string>& arguments) {
  // The log module set itself up before main(). libarchive's ZIP writer needs
  // no registration of its own: it is chosen per archive when one is created.
  CMLOG_SetLogLevel(3, u"Default");
  ConsoleOpen(kTitle, SessionOnConsoleClose);

  ConsolePrintLine(kHyphens);
  SessionPrintAndLog(u" (88)", u" ----------- Tessaloom 0.02 ----------- ", 2);
  ConsolePrintLine(kHyphens);

  std::u16string driveText;
  if (SelectDrive(arguments, &driveText)) DumpStreamHeads(driveText);

  _CommonEnd();
  return 0;
}
