// Shared parts of the journal's tests: edit plans that move bytes in every
// way the journal knows, over an "archive" of plain bytes (the plan knows
// nothing of ZIP), and a journal file put in place as the module makes one.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace zj {

inline constexpr int64_t kChunk = 4096;  // the shift's chunk in these tests; a tenth of it is "small"

struct PlanCase {
  const char* label;
  int64_t length;   // of the file before
  int64_t at;       // where the changed part starts
  int64_t oldSize;  // bytes replaced there
  int64_t keptEnd;  // end of the bytes that move
  int64_t newSize;  // bytes of the new part
  int64_t tailSize;
};

// Grow and shrink by less than a tenth of the chunk (saved chunks), by more
// than a tenth but less than a chunk (chunks of the gap), by more than a chunk;
// an append (nothing moves, undone until its part is whole); a removal of the
// last part (nothing moves).
inline const PlanCase kPlans[] = {
    {"shrink by 100 bytes", 30000, 1000, 300, 29000, 200, 1200},
    {"shrink by 1,000 bytes", 30000, 1000, 1500, 29000, 500, 900},
    {"shrink by 9,000 bytes", 40000, 2000, 9000, 39000, 0, 800},
    {"grow by 100 bytes", 30000, 1000, 300, 29000, 400, 1100},
    {"grow by 2,000 bytes", 30000, 1000, 300, 29000, 2300, 1000},
    {"grow by 6,000 bytes", 30000, 0, 1000, 29000, 7000, 1000},
    {"append", 20000, 19000, 0, 19000, 6000, 1100},
    {"remove the last part", 20000, 15000, 4000, 19000, 0, 900},
};

inline void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.label; }

struct Files {
  std::string before, part, tail, after;
  ZipEdit edit;
};

inline Files Make(const ts::TempDir& dir, const PlanCase& c) {
  Files f;
  f.before = ts::Noise(static_cast<size_t>(c.length), 1);
  f.part = ts::Noise(static_cast<size_t>(c.newSize) + 50, 2);
  f.tail = ts::Noise(static_cast<size_t>(c.tailSize), 3);
  f.edit.At = c.at;
  f.edit.OldSize = c.oldSize;
  f.edit.KeptEnd = c.keptEnd;
  f.edit.NewPartFile = c.newSize > 0 ? dir.Win("part.bin") : u"";
  f.edit.NewPartOffset = 50;
  f.edit.NewPartSize = c.newSize;
  f.edit.Tail = f.tail;
  f.after = f.before.substr(0, static_cast<size_t>(c.at)) + f.part.substr(50) +
            f.before.substr(static_cast<size_t>(c.at + c.oldSize),
                            static_cast<size_t>(c.keptEnd - c.at - c.oldSize)) +
            f.tail;
  ts::WriteFile(dir.Posix("part.bin"), f.part);
  return f;
}

// Puts `bytes` at `path` as a private file of this user's, as the module
// makes its journal (mode 0600; on Windows an access list of the user alone).
inline void PutPrivate(const ts::TempDir& dir, const std::string& name, const std::string& bytes) {
  FileDelete(dir.Win(name));
  ScopedFile file(FileCreatePrivate(dir.Win(name)));
  ASSERT_NE(kNoFile, file.get());
  ASSERT_EQ(static_cast<int64_t>(bytes.size()),
            FileWrite(file.get(), bytes.data(), static_cast<int64_t>(bytes.size())));
}

// The same moment as a crash right after the edit's k-th write, truncation
// or reservation (torn: that write halved), in this process: every later
// mutation fails and changes nothing (FileSetStopForTest). True when the
// edit was stopped there; false when it ended with fewer mutations, which
// `status` then tells of.
inline bool EditStoppedAt(const ts::TempDir& dir, const ZipEdit& edit, int64_t k, bool torn,
                          int32_t* status, const std::string& name = "a.bin") {
  const FileHandle file = FileOpenExistingReadWrite(dir.Win(name), kShareRead | kShareWrite | kShareDelete);
  const int64_t before = FileMutationsForTest();
  FileSetStopForTest(k, torn);
  *status = ZIP_ApplyEdit(dir.Win(name), file, edit);
  FileSetStopForTest(0, false);
  const bool stopped = FileMutationsForTest() - before >= k;
  FileClose(file);
  return stopped;
}

// After an edit ended at a point: recovery leaves the file before or after
// the edit, byte for byte, with no journal; counts which.
inline void ExpectRecovered(const ts::TempDir& dir, const Files& f, int* befores, int* afters) {
  const std::string path = dir.Posix("a.bin");
  ASSERT_EQ(ZIP_OK, ZIP_RecoverHeldArchive(dir.Win("a.bin")));
  const std::string now = ts::ReadFile(path);
  ASSERT_TRUE(now == f.before || now == f.after)
      << "neither before nor after; length " << now.size() << " (before " << f.before.size() << ", after "
      << f.after.size() << ")";
  ++*(now == f.before ? befores : afters);
  ASSERT_FALSE(ts::Exists(path + "-journal"));
}

// A plan's label as a test name.
inline std::string PlanName(const ::testing::TestParamInfo<PlanCase>& info) {
  std::string name;
  for (const char* p = info.param.label; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

}  // namespace zj
