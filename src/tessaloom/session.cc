#include "tessaloom/session.h"

#include "modules/common_log/common_log.h"
#include "platform/console.h"
#include "tessaloom/release.h"

namespace {

constexpr char16_t kTitle[] = u"Tessaloom 0.02";
constexpr char16_t kHyphens[] = u"-----------------------------------------------------------";

// Prints a line on the console, then logs the same text for the body (module "").
void _PrintAndLog(std::u16string_view location, std::u16string_view text, int32_t level) {
  ConsolePrintLine(text);
  CMLOG_Log(u"", location, text, level);
}

void _CommonEnd() {
  ConsolePrintLine(u"Press ENTER to exit");
  (void)ConsoleReadLine();
  ConsoleClose();
  ReleaseAll();
}

}  // namespace

void SessionOnConsoleClose() { ReleaseAll(); }

int SessionRun(const std::vector<std::u16string>& arguments) {
  (void)arguments;
  // The log module set itself up before main(). libarchive's ZIP writer needs
  // no registration of its own: it is chosen per archive when one is created.
  CMLOG_SetLogLevel(3, u"Default");
  ConsoleOpen(kTitle, SessionOnConsoleClose);

  ConsolePrintLine(kHyphens);
  _PrintAndLog(u" (88)", u" ----------- Tessaloom 0.02 ----------- ", 2);
  ConsolePrintLine(kHyphens);

  _CommonEnd();
  return 0;
}
