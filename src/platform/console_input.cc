#include "platform/console_input.h"

#include <mutex>

#include "platform/clock.h"
#include "platform/console_input_internal.h"

namespace {

int g_lastKeyCode = kKeyNone;

}  // namespace

std::u16string ConsolePollKey() {
  const ConsoleKey key = ConsoleReadKeyFromBytes();
  g_lastKeyCode = key.code;
  return ConsoleKeyText(key.ch);
}

int ConsoleLastKeyCode() { return g_lastKeyCode; }

void ConsoleIdleWait(int milliseconds) {
  static std::once_flag once;
  std::call_once(once, [] { ClockSetTimerResolution(1); });
  ClockSleepMs(milliseconds);
}
