// Shared parts of the ZIP writer's tests: an entry by its name, and what
// Python's zipfile reads of the names and their UTF-8 flags.
#pragma once

#include <string>

#include "modules/zip_writer/zip_writer.h"
#include "support/test_support.h"

namespace zw {

// "name-bytes-in-hex bit11" per entry, as python's zipfile reads the directory.
inline std::string NamesAndFlags(const std::string& zip) {
  static const char kScript[] = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        utf8 = i.flag_bits & 0x800 != 0
        print(i.orig_filename.encode('utf-8' if utf8 else 'cp437').hex(), int(utf8))
    print('testzip=%s' % z.testzip())
)PY";
  return ts::Run("python3 -c " + ts::Quote(kScript) + " " + ts::Quote(zip)).out;
}

inline ZipWriterEntry Named(const std::string& name, bool utf8 = false) {
  ZipWriterEntry entry;
  entry.name = name;
  entry.utf8 = utf8;
  return entry;
}

}  // namespace zw
