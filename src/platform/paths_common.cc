#include "platform/paths.h"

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
