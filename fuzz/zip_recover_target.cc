// The recovery of an interrupted edit, on a fuzzed archive, a fuzzed edit
// plan and a fuzzed moment of death: the edit runs until its k-th write,
// truncation or reservation (torn or whole), after which nothing more is
// written, as if the process had died there; then a few bytes of the
// journal's checked part (its header and the new tail it holds) may be
// spoilt, as a planted or damaged journal would be; then the recovery runs.
//
// Invariants: the recovery never writes outside the archive and its journal
// (the other files of the folder keep their bytes, no file appears); it
// never makes the archive worse: when it answers ZIP_OK the archive is the
// archive before the edit or the one after it, and when it refuses, the
// archive is left as the death left it. With nothing spoilt it always
// answers ZIP_OK and removes the journal.
#include <dirent.h>
#include <unistd.h>

#include <set>
#include <string>

#include "fuzz_support.h"
#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "platform/files.h"
#include "targets.h"

namespace fz {

namespace {

std::set<std::string> Listing() {
  std::set<std::string> names;
  if (DIR* d = opendir(ScratchPosix().c_str())) {
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

std::string Pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace

int FuzzZipRecover(const uint8_t* data, size_t size) {
  Init();
  if (size < 12) return 0;
  Bytes in(data, size);
  const int64_t length = 1 + in.U16() % 6000;
  const int64_t at = in.U16() % (length + 1);
  const int64_t oldSize = in.U16() % (length - at + 1);
  const int64_t keptEnd = at + oldSize + in.U16() % (length - at - oldSize + 1);
  const int64_t newSize = in.U16() % 3000;
  const int64_t tailSize = in.U16() % 700;
  const int64_t chunk = 1 + in.U16() % 3000;
  const int64_t stopAt = 1 + in.U8();
  const bool torn = (in.U8() & 1) != 0;
  const int spoils = in.U8() % 4;

  const std::string archivePath = PosixIn("recover.zip");
  const std::string journalPath = archivePath + "-journal";
  const std::string partPath = PosixIn("part.bin");
  std::string before = in.Rest();
  before += Pattern(static_cast<size_t>(length), data[0]);
  before.resize(static_cast<size_t>(length));
  const std::string part = Pattern(static_cast<size_t>(newSize) + 7, data[1]);
  const std::string tail = Pattern(static_cast<size_t>(tailSize), data[2]);
  std::remove(journalPath.c_str());
  WriteBytes(archivePath, before);
  WriteBytes(partPath, part);

  ZipEdit edit;
  edit.At = at;
  edit.OldSize = oldSize;
  edit.KeptEnd = keptEnd;
  edit.NewPartFile = newSize > 0 ? WinIn("part.bin") : u"";
  edit.NewPartOffset = 7;
  edit.NewPartSize = newSize;
  edit.Tail = tail;
  const std::string after =
      before.substr(0, static_cast<size_t>(at)) + part.substr(7) +
      before.substr(static_cast<size_t>(at + oldSize), static_cast<size_t>(keptEnd - at - oldSize)) + tail;
  const std::string label = "plan at " + std::to_string(at) + " old " + std::to_string(oldSize) +
                            " kept end " + std::to_string(keptEnd) + " new " + std::to_string(newSize) +
                            " tail " + std::to_string(tailSize) + " of " + std::to_string(length) +
                            ", chunk " + std::to_string(chunk) + ", death at " + std::to_string(stopAt) +
                            (torn ? " torn" : "");

  LogCapture log(-1);
  ZIP_SetEditChunkForTest(chunk);
  const FileHandle file = FileOpenExistingReadWrite(WinIn("recover.zip"), kShareRead);
  FileSetStopForTest(stopAt, torn);
  const int32_t applied = ZIP_ApplyEdit(WinIn("recover.zip"), file, edit);
  FileSetStopForTest(0, false);
  FileClose(file);
  ZIP_SetEditChunkForTest(0);

  const std::string crashed = ReadBytes(archivePath);
  const bool journaled = access(journalPath.c_str(), F_OK) == 0;
  std::string journal = ReadBytes(journalPath);
  // Its journal may still be there: the death came after the last write of
  // the archive, before the journal's removal.
  if (applied == ZIP_OK) FZ_CHECK(crashed == after, "an edit that succeeded left another archive, " + label);
  if (!journaled) {
    FZ_CHECK(crashed == before || crashed == after, "an edit without journal changed the archive, " + label);
    return 0;
  }

  // Spoil the part of the journal that its checksum covers: the header's
  // fields (not the checksum itself) and the new tail.
  for (int i = 0; i < spoils && !in.empty(); ++i) {
    const size_t span = 124 + static_cast<size_t>(tailSize);
    size_t pos = in.U16() % span;
    if (pos >= 124) pos = 4096 + (pos - 124);
    const uint8_t mask = static_cast<uint8_t>(in.U8() | 1);
    if (pos < journal.size()) journal[pos] = static_cast<char>(journal[pos] ^ mask);
  }
  const bool spoilt = journal != ReadBytes(journalPath);
  if (spoilt) WriteBytes(journalPath, journal);

  const std::set<std::string> names = Listing();
  const int32_t recovered = ZIP_RecoverHeldArchive(WinIn("recover.zip"));
  const std::string now = ReadBytes(archivePath);
  FZ_CHECK(ReadBytes(partPath) == part, "the recovery wrote into another file, " + label);
  std::set<std::string> later = Listing();
  later.insert("recover.zip-journal");
  std::set<std::string> expected = names;
  expected.insert("recover.zip-journal");
  FZ_CHECK(later == expected, "the recovery made or removed another file, " + label);
  if (!spoilt) {
    FZ_CHECK(recovered == ZIP_OK, "the recovery of an intact journal failed, " + label);
    FZ_CHECK(access(journalPath.c_str(), F_OK) != 0, "the recovery left its journal, " + label);
  }
  if (recovered == ZIP_OK) {
    FZ_CHECK(now == before || now == after,
             "the recovery left neither the archive before nor after, " + label);
  } else {
    FZ_CHECK(now == crashed, "a refused recovery changed the archive, " + label);
  }
  return 0;
}

}  // namespace fz
