#include "tessaloom/drive_select.h"

#include "modules/common_console/common_console.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tessaloom/report.h"

namespace {

constexpr char16_t kUsage[] =
    u"Usage: <driveletter>: e.g. 'd:' - a single parameter or nothing and enter it manually";

// The prompt until a letter of an optical drive is typed; 0 after ESC or an empty ENTER.
int AskForDrive(std::u16string* driveText) {
  for (;;) {
    ConsolePrint(u"\n  Insert drive letter (or exit with ESC): ");
    const std::u16string answer = CMCON_InputRestricted(u"abcdefghijklmnopqrstuvwxyz", 1, 1, u"");
    ConsolePrintLine(u"\n");
    // An empty answer is the only way out of the loop without a drive.
    if (answer.empty()) {
      ReportPrintAndLog(u" (124)", u"ESC pressed - exit now", 2);
      return 0;
    }
    if (IsOpticalDrive(answer)) {
      ReportPrintAndLog(u" (129)",
                        u"Selected drive >" + TextEscapeForDisplay(answer) + u"< is a valid optical drive :)",
                        2);
      *driveText = answer;
      return 1;
    }
    ReportPrintAndLog(u" (133)",
                      u"ERROR! Drive >" + TextEscapeForDisplay(answer) + u"< is not an optical drive!", 0);
  }
}

}  // namespace

bool IsOpticalDrive(std::u16string_view text) {
  // A [Drives] line that the table could not use would otherwise leave the
  // user with nothing but "is not an optical drive".
  const DriveTable table = DriveCurrentTable();
  if (!table.iniPassedOver.empty())
    ReportPrintAndLog(u" (102)",
                      u"WARN! INI file >" + TextEscapeForDisplay(table.iniFile) + u"< passed over: " +
                          table.iniPassedOver + u"; neither its [Drives] nor its [LogLevel] lines are used",
                      1);
  for (const DriveLineProblem& problem : table.problems)
    ReportPrintAndLog(u" (103)",
                      u"WARN! [Drives] line " + TextFromInt(problem.line) + u" >" +
                          TextEscapeForDisplay(problem.text) + u"<: " + TextEscapeForDisplay(problem.reason),
                      1);
  const std::u16string root = TextToUpper(text.substr(0, text.empty() ? 0 : 1)) + u":\\";
  if (FileSizeQuery(root) != -2) return false;
  return DriveGetType(root) == kDriveCdrom;
}

int SelectDrive(const std::vector<std::u16string>& arguments, std::u16string* driveText) {
  if (arguments.size() == 1) {
    const std::u16string& argument = arguments[0];
    // Three characters leave room for forms such as "d:\"; anything longer gets the usage text
    // without a drive check.
    if (argument == u"?" || argument.size() > 3) {
      ReportPrintAndLog(u" (99)", kUsage, 2);
      return 0;
    }
    if (!IsOpticalDrive(argument)) {
      ReportPrintAndLog(
          u" (107)", u"ERROR! Drive >" + TextEscapeForDisplay(argument) + u"< is not an optical drive!", 0);
      return 0;
    }
    *driveText = argument;
  } else if (arguments.empty()) {
    // The prompt has already reported the exit, so nothing more is printed here.
    if (!AskForDrive(driveText)) return 0;
  } else {
    ReportPrintAndLog(u" (140)", kUsage, 2);
    return 0;
  }
  ReportPrintAndLog(u" (146)", u"Specified drive: " + TextEscapeForDisplay(*driveText), 2);
  return 1;
}
