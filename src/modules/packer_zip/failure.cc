// Why the calling thread's last call failed: one record per thread, set by
// the first _ZIP_NoteFailure after a clear (see packer_zip.h).
#include <string>
#include <string_view>

#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"

namespace {

thread_local ZipFailure t_failure;

}  // namespace

void ZIP_ClearLastFailure() { t_failure = ZipFailure{}; }

ZipFailure ZIP_LastFailure() { return t_failure; }

void _ZIP_NoteFailure(std::u16string_view what, std::u16string_view file, std::string_view system) {
  if (!t_failure.empty() || what.empty()) return;
  t_failure.What = std::u16string(what);
  t_failure.File = std::u16string(file);
  t_failure.System = system.empty() ? FileLastErrorText() : std::string(system);
}
