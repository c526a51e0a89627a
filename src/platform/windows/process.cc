// The process's arguments and standard streams on Windows: the arguments
// from the wide command line, the C library's streams in binary mode.
#include "platform/process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// shellapi.h needs windows.h before it.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/text.h"

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // The C library split the same command line; a count that differs means
  // the two read it apart, and argv is what main was given.
  if (wide != nullptr && count == argc) {
    for (int i = 0; i < count; ++i) {
      const auto* text = reinterpret_cast<const char16_t*>(wide[i]);
      arguments.push_back(TextToUtf8(std::u16string_view(text)));
    }
  } else {
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  if (wide != nullptr) ::LocalFree(wide);
  return arguments;
}

void ProcessStandardBinary() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::string ProcessPathAsEntryName(const std::string& path) {
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  std::string name = path.substr(drive ? 2 : 0);
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}
