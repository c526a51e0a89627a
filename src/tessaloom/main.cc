/*
 * Opens the standard handles, converts the arguments from UTF-8 and returns the exit code that
 * SessionRun gives.
 */
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/text.h"
#include "tessaloom/session.h"

int main(int argc, char** argv) {
  ConsoleOpenStandardHandles();
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(TextFromUtf8(argv[i]));
  return SessionRun(arguments);
}
