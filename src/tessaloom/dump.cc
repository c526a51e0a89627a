#include "tessaloom/dump.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "modules/common_log/common_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/listing.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tessaloom/dump_archive.h"
#include "tessaloom/release.h"
#include "tessaloom/report.h"

namespace {

constexpr int32_t kHeadSize = 12288;

// A resource of the dump in the release registry. The dump releases it itself
// with ReleaseNow; a registration that goes out of scope without that stays
// in the registry, so the end-of-program release closes what a failure left.
class Registration {
 public:
  Registration(ReleaseKind kind, std::function<void()> release)
      : release_(release), token_(ReleaseRegister(kind, std::move(release))) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  void ReleaseNow() {
    ReleaseUnregister(token_);
    release_();
  }

 private:
  std::function<void()> release_;
  ReleaseToken token_;
};

// How many seconds' names a dump tries for its archive. More dumps than that
// started beside one executable within one second is no one's use; names
// taken for longer are planted, and the dump then reports that it cannot
// create its archive.
constexpr int kArchiveNameTries = 5;
constexpr int kNameWaitSliceMs = 20;

std::u16string ArchiveNameNow(const std::u16string& folder) {
  return folder + ClockFormatMask(u"%yyyy%mm%dd_%hh%ii%ss.zip", ClockLocalNow());
}

// Creates the archive under the name of the current second, or, while that
// name is taken (another run's archive of the same second, or anything
// planted there), under the next second's, waiting for it: so names keep
// their form and tell the time the archive was made. Never writes through or
// removes what has the name. A new name is printed and logged as the target.
// false when no name could be had (*path is then the last one tried).
bool CreateUnderAFreeName(DumpArchive* archive, const std::u16string& folder, std::u16string* path,
                          std::u16string* shown) {
  for (int tries = 1;; ++tries) {
    const int created = archive->Create(*path);
    if (created == DumpArchive::kCreated) return true;
    if (created != DumpArchive::kNameTaken || tries == kArchiveNameTries) return false;
    ReportPrintAndLog(u" (175)", u"WARN! Target file >" + *shown + u"< exists - waiting for the next second",
                      1);
    std::u16string next = ArchiveNameNow(folder);
    while (next == *path) {
      if (SessionEndRequested()) return false;
      ClockSleepMs(kNameWaitSliceMs);
      next = ArchiveNameNow(folder);
    }
    *path = next;
    *shown = TextEscapeForDisplay(next);
    ReportPrintAndLog(u" (155)", u"TargetFile: " + *shown, 2);
  }
}

// The read size for an open stream file; prints and logs when it is below the
// head size. It is the open file's own length: the name may stand for
// another file by now (a FIFO swapped in after the open reports 0 by name).
int32_t ReadSize(FileHandle file) {
  const int64_t size = std::max<int64_t>(FileLength(file), 0);
  if (size >= kHeadSize) return kHeadSize;
  const int32_t readSize = static_cast<int32_t>(size);
  ReportPrintAndLog(u" (198)", u"Readsize reduziert >" + TextFromInt(readSize) + u"<", 2);
  return readSize;
}

// Why a listed entry is passed over without being opened; empty for a stream
// file. Only a disc's own regular files are read: a link that leads out of
// the disc would put a local file (a key, a mail folder) into the sample that
// the user sends away, and a FIFO or a device would wait for ever in the open.
std::u16string_view PassedOverReason(DirEntryKind kind) {
  switch (kind) {
    case kEntryFile:
    case kEntryDirectory:
      return u"";
    case kEntryOutside:
      return u"a link that leads out of the disc";
    case kEntryFifo:
      return u"a FIFO";
    case kEntrySocket:
      return u"a socket";
    case kEntryDevice:
      return u"a device";
    case kEntryOther:
      break;
  }
  return u"no regular file";
}

}  // namespace

std::u16string DumpOutputFolder() {
  return PathInstalledLayout() ? PathCurrentFolder() : PathFolderPart(PathExecutable());
}

void DumpStreamHeads(std::u16string_view driveText) {
  const std::lock_guard<std::recursive_timed_mutex> session(SessionLock());

  const std::u16string sourceFolder =
      TextToUpper(driveText.substr(0, driveText.empty() ? 0 : 1)) + u":\\BDMV\\STREAM\\";
  const std::u16string outputFolder = DumpOutputFolder();
  std::u16string archivePath = ArchiveNameNow(outputFolder);
  // Paths come from outside (the disc's names, the folders above the
  // executable or the current folder, the argument): on the console and in the log they are shown
  // with their control characters and stray bytes escaped.
  const std::u16string shownSource = TextEscapeForDisplay(sourceFolder);
  std::u16string shownArchive = TextEscapeForDisplay(archivePath);
  ReportPrintAndLog(u" (154)", u"SourceDir : " + shownSource, 2);
  ReportPrintAndLog(u" (155)", u"TargetFile: " + shownArchive, 2);

  auto buffer = std::make_shared<MemBlock>(MemAllocate(kHeadSize));
  if (!*buffer) {
    ReportPrintAndLog(u" (160)", u"ERROR! AllocateMem failed!", 0);
    return;
  }
  Registration bufferHeld(ReleaseKind::Memory, [buffer] { buffer->reset(); });

  const DirHandle listing = DirExamine(sourceFolder, u"*.m2ts");
  if (listing < 0) {
    ReportPrintAndLog(u" (167)", u"ERROR! ExamineDirectory >" + shownSource + u"< failed!", 0);
    return;
  }
  Registration listingHeld(ReleaseKind::Listing, [listing] { DirFinish(listing); });

  auto archive = std::make_shared<DumpArchive>();
  if (!CreateUnderAFreeName(archive.get(), outputFolder, &archivePath, &shownArchive)) {
    ReportPrintAndLog(u" (176)", u"ERROR! Couldn't create >" + shownArchive + u"<", 0);
    return;
  }
  // The close writes what the writer still buffers and the directory, so it
  // can fail like any add (a full disk); whichever path closes the archive,
  // the success path or the release after a failure or a close event, says so.
  Registration archiveHeld(ReleaseKind::Archive, [archive, shownArchive] {
    if (!archive->Close()) ReportPrintAndLog(u" (240)", u"ERROR! Couldn't close >" + shownArchive + u"<", 0);
  });

  DirEntry entry;
  while (DirNextEntry(listing, &entry)) {
    if (entry.isDirectory) continue;
    const std::u16string path = sourceFolder + entry.name;
    const std::u16string shownPath = TextEscapeForDisplay(path);
    const std::u16string_view passedOver = PassedOverReason(entry.kind);
    if (!passedOver.empty()) {
      CMLOG_Log(u"", u" (183)", u"WARN! Passed over >" + shownPath + u"< - " + std::u16string(passedOver), 1);
      continue;
    }
    // The session is ending (hang-up, SIGTERM): the release completes the
    // archive with the heads so far, as soon as this lock is let go.
    if (SessionEndRequested()) {
      CMLOG_Log(u"", u" (184)", u"WARN! Session ends - dump stopped before >" + shownPath + u"<", 1);
      return;
    }
    ReportPrintAndLog(u" (185)", u"File >" + shownPath + u"< (size >" + TextFromInt(entry.size) + u"<)", 2);

    // Opened as outside input: a regular file of the disc, never blocking.
    const FileHandle file = FileOpenInput(path, kShareRead | kShareWrite);
    if (file == kNoFile) {
      ReportPrintAndLog(u" (191)", u"ERROR! CreateFile failed!", 0);
      return;
    }
    Registration fileHeld(ReleaseKind::File, [file] { FileClose(file); });
    // An optical drive pays for every byte and every seek: no read-ahead
    // beyond the head (the kernel's would turn 12 KB into 48 KB or more).
    (void)FileAdviseNoReadAhead(file);

    const int32_t readSize = ReadSize(file);
    // One read from the start of the file. A successful open left the last
    // error at 0, so a nonzero one after a short read is the read's failure;
    // a short read without one is the end of a file that shrank meanwhile.
    int64_t bytesRead = 0;
    if (readSize > 0) {
      bytesRead = FileRead(file, buffer->data(), readSize);
      const uint32_t lastError = bytesRead < readSize ? FileLastError() : 0;
      if (lastError != 0) {
        const int32_t readResult = 0;
        ReportPrintAndLog(u" (206)",
                          u"ReadFile_ >" + shownPath + u"< failed (" + TextFromInt(readResult) +
                              u") - GetLastError >" + TextFromInt(lastError) + u"<",
                          0);
        return;
      }
    }
    CMLOG_LogLazy(u"", u" (210)", 3,
                  [&] { return u"Anzahl Bytes gelesen >" + TextFromInt(bytesRead) + u"<"; });
    fileHeld.ReleaseNow();

    // Only the bytes the read delivered: the rest of the buffer still holds the previous head.
    if (!archive->AddMemory(PathFilePart(path), buffer->data(), bytesRead)) {
      ReportPrintAndLog(u" (222)", u"ERROR! AddPackMemory failed!", 0);
      return;
    }
  }
  listingHeld.ReleaseNow();

  const std::u16string logPath = CMLOG_GetLogFile();
  ReportPrintAndLog(u" (234)",
                    u"Finally add logfile to target file >" + TextEscapeForDisplay(logPath) + u"< >>> >" +
                        shownArchive + u"<",
                    2);
  if (!archive->AddFile(logPath, PathFilePart(logPath))) {
    ReportPrintAndLog(u" (237)", u"WARN! AddPackFile failed!", 1);
    return;
  }
  archiveHeld.ReleaseNow();
  bufferHeld.ReleaseNow();
}
