// Why the calling thread's last call failed: one record per thread, set by
// the first ZIP_NoteFailure after a clear (see packer_zip.h).
#include <string>
#include <string_view>

#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"

using namespace packer_zip_internal;

namespace {

thread_local ZipFailure t_failure;

}  // namespace

void ZIP_ClearLastFailure() { t_failure = ZipFailure{}; }

ZipFailure ZIP_LastFailure() { return t_failure; }

void ZIP_NoteFailure(std::u16string_view what, std::u16string_view file, std::string_view system) {
  if (!t_failure.empty() || what.empty()) return;
  t_failure.What = std::u16string(what);
  t_failure.File = std::u16string(file);
  t_failure.System = system.empty() ? FileLastErrorText() : std::string(system);
}

void ZIP_NoteWriteFailure(std::u16string_view file, int64_t needed) {
  std::u16string what;
  switch (FileLastError()) {
    case kErrorDiskFull:
      what = u"the disk is full";
      break;
    case kErrorFileTooLarge: {
      const int64_t limit = FileSizeLimit();
      what = limit >= 0 && needed > limit
                 ? u"the file size limit (ulimit -f) of " + Dec(limit) + u" bytes is below the " +
                       Dec(needed) + u" bytes the edit needs"
                 : u"the file size limit (ulimit -f) is reached";
      break;
    }
    case kErrorAccessDenied:
      what = u"no permission to write";
      break;
    default:
      what = u"writing failed";
      break;
  }
  ZIP_NoteFailure(what, file);
}

void ZIP_NoteEditWaits(std::u16string_view journal, std::u16string_view archive) {
  if (!t_failure.empty()) return;
  ZIP_NoteFailure(u"an interrupted edit waits in its journal", journal, "");
  t_failure.System.clear();
  t_failure.EditWaits = true;
  t_failure.Archive = std::u16string(archive);
}
