#include "tessaloom/session.h"

#include <chrono>
#include <string>
#include <thread>

#include "modules/common_log/common_log.h"
#include "platform/console.h"
#include "platform/console_input.h"
#include "platform/paths.h"
#include "tessaloom/drive_select.h"
#include "tessaloom/dump.h"
#include "tessaloom/release.h"
#include "tessaloom/report.h"
#include "tl_version.h"

namespace {

// The title and the banner carry the version the build defines (project() in
// the top CMakeLists.txt): "Tessaloom 0.02".
const std::u16string kTitle = std::u16string(u"Tessaloom ") + kTessaloomVersionText;
constexpr char16_t kHyphens[] = u"-----------------------------------------------------------";

void CommonEnd() {
  ConsolePrintLine(u"Press ENTER to exit");
  (void)ConsoleReadLine();
  // A close event came (the read ends when the terminal goes away): its
  // release is the program's end, and the process ends by the signal's
  // default action; returning here would race it to an exit code of 0.
  while (SessionEndRequested()) std::this_thread::sleep_for(std::chrono::seconds(1));
  ConsoleClose();
  ReleaseAll();
}

}  // namespace

// Runs on the close-event watcher thread. The terminal may still be in key
// mode when the window goes away. The dump stops before its next file once
// it sees the request. A console line it is printing does not hold it up:
// once the close event has come, console writes give up instead of waiting
// for a console nobody reads (platform/console.h), so the dump gets to its
// check and lets go of the lock. A dump that hangs in a read (a scratched
// disc) keeps the lock, and then the archive stays as it is.
//
// What a reader finds in the archive when the process ends: after the
// release, a whole ZIP of the heads added so far; when the lock could not be
// had, the entries written so far without a central directory (a streaming
// reader such as bsdtar still reads every head whose entry was finished; a
// reader that starts at the directory refuses the file); and when the
// platform's bound ends the process in the middle of the release's close,
// the same with part of the directory, which no reader takes as one.
void SessionOnConsoleClose() {
  SessionRequestEnd();
  ConsoleRestoreTerminal();
  if (!ReleaseAllWithin(kSessionReleaseWaitMs)) {
    ReportLogThenPrint(u" (60)", u"ERROR! Session ended - the archive could not be completed!", 0);
  }
}

int SessionRun(const std::vector<std::u16string>& arguments) {
  // An installed program logs beside the archive, in the current folder,
  // since the folder it lies in is no user's own; before the first line.
  if (PathInstalledLayout()) CMLOG_SetLogFolder(DumpOutputFolder());
  // The log module set itself up before main(). libarchive's ZIP writer needs
  // no registration of its own: it is chosen per archive when one is created.
  CMLOG_SetLogLevel(3, u"Default");
  ConsoleOpen(kTitle, SessionOnConsoleClose);

  ConsolePrintLine(kHyphens);
  ReportPrintAndLog(u" (88)", u" ----------- " + kTitle + u" ----------- ", 2);
  ConsolePrintLine(kHyphens);

  std::u16string driveText;
  if (SelectDrive(arguments, &driveText)) DumpStreamHeads(driveText);

  CommonEnd();
  return 0;
}
