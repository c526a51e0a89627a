// What the units of the file layer share, and nothing outside src/platform
// may call: the last-error setters, the handle table's registration and
// numbering, the opener of regular files only, and the listings' table. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/listing.h"

struct stat;

namespace files_internal {

void SetError(uint32_t code);
// errno turned into the classic code (the one place it is done lives in files.cc).
void SetErrno(int error);
// A handle for the open descriptor `fd`, which the table then owns.
FileHandle Register(int fd, uint32_t share);
// A number no handle of the process has had or will have (files and listings alike).
int64_t NewHandleNumber();
// Opens `posix` only when it is a regular file, never blocking in the open;
// a descriptor, or -1 with the error code set (5 for anything else).
int OpenRegularFd(const std::string& posix, int flags);
// What a stat says, as FileInfo says it (POSIX build only).
void InfoOfStat(const struct stat& st, FileInfo* info);
// Whether `name` matches the wildcard `pattern` ('*' any run, '?' one code
// unit), unit by unit exactly; the callers fold the case of both first.
bool WildcardMatch(std::u16string_view name, std::u16string_view pattern);
// A listing of `entries`, put in the order of their names' bytes, under a
// new handle that DirNextEntry reads and DirFinish closes (listing_common.cc).
DirHandle RegisterListing(std::vector<DirEntry> entries);

}  // namespace files_internal
