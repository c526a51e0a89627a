#include "platform/paths.h"

#include <utility>

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

std::u16string PathFolderPart(std::u16string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsSeparator(path[i - 1])) return std::u16string(path.substr(0, i));
  return {};
}

std::u16string PathFilePart(std::u16string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsSeparator(path[i - 1])) return std::u16string(path.substr(i));
  return std::u16string(path);
}

std::u16string PathFilePartNoExt(std::u16string_view path) {
  const std::u16string file = PathFilePart(path);
  const size_t dot = file.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0 || dot == file.size() - 1) return file;
  if (file.find(u' ', dot) != std::u16string::npos) return file;
  return file.substr(0, dot);
}

std::vector<std::u16string> PathSplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> words;
  size_t at = 0;
  for (;;) {
    while (at < line.size() && line[at] == u' ') ++at;
    if (at >= line.size()) return words;
    std::u16string word;
    if (line[at] == u'"') {
      const size_t close = line.find(u'"', at + 1);
      const size_t end = close == std::u16string_view::npos ? line.size() : close;
      word = std::u16string(line.substr(at + 1, end - at - 1));
      at = close == std::u16string_view::npos ? line.size() : close + 1;
    } else {
      bool quoted = false;
      for (; at < line.size() && (quoted || line[at] != u' '); ++at) {
        if (line[at] == u'"') {
          quoted = !quoted;
        } else {
          word += line[at];
        }
      }
    }
    words.push_back(std::move(word));
  }
}
