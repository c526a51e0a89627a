// The process's arguments and standard streams on POSIX: argv's bytes are
// the arguments, and the streams pass bytes as they are already.
#include "platform/process.h"

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return arguments;
}

void ProcessStandardBinary() {}

std::string ProcessPathAsEntryName(const std::string& path) { return path; }
