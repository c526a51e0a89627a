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
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tessaloom/dump_archive.h"
#include "tessaloom/release.h"
#include "tessaloom/session.h"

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

// The read size for an open stream file; prints and logs when it is below the head size.
int32_t _ReadSize(std::u16string_view path, FileHandle file) {
  int64_t size = FileSizeQuery(path);
  // The file was opened, yet the query did not find it (renamed or removed
  // meanwhile): the open file's own length is what can be read.
  if (size < 0) size = std::max<int64_t>(FileLength(file), 0);
  if (size >= kHeadSize) return kHeadSize;
  const int32_t readSize = static_cast<int32_t>(size);
  SessionPrintAndLog(u" (198)", u"Readsize reduziert >" + TextFromInt(readSize) + u"<", 2);
  return readSize;
}

}  // namespace

void DumpStreamHeads(std::u16string_view driveText) {
  const std::lock_guard<std::recursive_mutex> session(SessionLock());

  const std::u16string sourceFolder =
      TextToUpper(driveText.substr(0, driveText.empty() ? 0 : 1)) + u":\\BDMV\\STREAM\\";
  const std::u16string archivePath =
      PathFolderPart(PathExecutable()) + ClockFormatMask(u"%yyyy%mm%dd_%hh%ii%ss.zip", ClockLocalNow());
  // Paths come from outside (the disc's names, the folders above the
  // executable, the argument): on the console and in the log they are shown
  // with their control characters and stray bytes escaped.
  const std::u16string shownSource = TextEscapeForDisplay(sourceFolder);
  const std::u16string shownArchive = TextEscapeForDisplay(archivePath);
  SessionPrintAndLog(u" (154)", u"SourceDir : " + shownSource, 2);
  SessionPrintAndLog(u" (155)", u"TargetFile: " + shownArchive, 2);

  auto buffer = std::make_shared<MemBlock>(MemAllocate(kHeadSize));
  if (!*buffer) {
    SessionPrintAndLog(u" (160)", u"ERROR! AllocateMem failed!", 0);
    return;
  }
  Registration bufferHeld(ReleaseKind::Memory, [buffer] { buffer->reset(); });

  const DirHandle listing = DirExamine(sourceFolder, u"*.m2ts");
  if (listing < 0) {
    SessionPrintAndLog(u" (167)", u"ERROR! ExamineDirectory >" + shownSource + u"< failed!", 0);
    return;
  }
  Registration listingHeld(ReleaseKind::Listing, [listing] { DirFinish(listing); });

  auto archive = std::make_shared<DumpArchive>();
  if (!archive->Create(archivePath)) {
    SessionPrintAndLog(u" (176)", u"ERROR! Couldn't create >" + shownArchive + u"<", 0);
    return;
  }
  // The close writes what the writer still buffers and the directory, so it
  // can fail like any add; the success path must hear of it.
  auto completed = std::make_shared<int>(1);
  Registration archiveHeld(ReleaseKind::Archive, [archive, completed] { *completed = archive->Close(); });

  DirEntry entry;
  while (DirNextEntry(listing, &entry)) {
    if (entry.isDirectory) continue;
    const std::u16string path = sourceFolder + entry.name;
    const std::u16string shownPath = TextEscapeForDisplay(path);
    SessionPrintAndLog(u" (185)", u"File >" + shownPath + u"< (size >" + TextFromInt(entry.size) + u"<)", 2);

    const FileHandle file = FileOpenRead(path, kShareRead | kShareWrite);
    if (file == kNoFile) {
      SessionPrintAndLog(u" (191)", u"ERROR! CreateFile failed!", 0);
      return;
    }
    Registration fileHeld(ReleaseKind::File, [file] { FileClose(file); });

    const int32_t readSize = _ReadSize(path, file);
    // One read from the start of the file. A successful open left the last
    // error at 0, so a nonzero one after a short read is the read's failure;
    // a short read without one is the end of a file that shrank meanwhile.
    int64_t bytesRead = 0;
    if (readSize > 0) {
      bytesRead = FileRead(file, buffer->data(), readSize);
      const uint32_t lastError = bytesRead < readSize ? FileLastError() : 0;
      if (lastError != 0) {
        const int32_t readResult = 0;
        SessionPrintAndLog(u" (206)",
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
      SessionPrintAndLog(u" (222)", u"ERROR! AddPackMemory failed!", 0);
      return;
    }
  }
  listingHeld.ReleaseNow();

  const std::u16string logPath = CMLOG_GetLogFile();
  SessionPrintAndLog(u" (234)",
                     u"Finally add logfile to target file >" + TextEscapeForDisplay(logPath) + u"< >>> >" +
                         shownArchive + u"<",
                     2);
  if (!archive->AddFile(logPath, PathFilePart(logPath))) {
    SessionPrintAndLog(u" (237)", u"WARN! AddPackFile failed!", 1);
    return;
  }
  archiveHeld.ReleaseNow();
  bufferHeld.ReleaseNow();
  if (!*completed) SessionPrintAndLog(u" (240)", u"ERROR! Couldn't close >" + shownArchive + u"<", 0);
}
