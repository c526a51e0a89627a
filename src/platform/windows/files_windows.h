// What the Windows rooms of the platform share and nothing outside
// src/platform may call: the native path form, the error setter, and the
// handle table's registration and lookup.
//
// Paths. The layer's paths are Windows paths already; NativePath gives the
// form handed to the wide file functions. A drive-absolute path ("X:\...",
// "X:" alone meaning the root) and a UNC path ("\\server\share\...") are
// given the "\\?\" prefix ("\\?\UNC\..." for UNC), after both separators
// became '\', empty and "." parts went and ".." parts took the part before
// them away (the prefix turns off the system's own normalisation). So:
//   - a name that the system would take for a device ("CON", "NUL.m2ts",
//     "COM1" on a disc) is a file of that name, never the device;
//   - a path longer than MAX_PATH (260) works as any other;
//   - a name is taken as it is given: trailing dots and blanks are kept, as
//     the file system has them, so every name a listing gives can be opened.
// A path already in "\\?\" or "\\.\" form is left as it is; a rooted or
// relative path is made absolute first (AbsolutePath), so it is mended too.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace files_windows {

std::wstring NativePath(std::u16string_view path);
// `path` made drive-absolute (or UNC) the way the system would resolve it: a
// rooted path ("\\work\\x") on the current folder's drive, a relative one
// below the current folder, "X:rest" below that drive's current folder. An
// absolute, UNC or "\\?\\" path is given back as it is.
std::u16string AbsolutePath(std::u16string_view path);
// The layer's text and the system's wide text are both UTF-16.
inline std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
inline std::u16string FromWide(const wchar_t* text, size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}
// A path the system answered ("\\?\X:\..." or "\\?\UNC\...") in the layer's form.
std::u16string FromNativePath(const std::wstring& native);
// A file time (100 ns steps since 1601-01-01 UTC) as POSIX seconds and
// nanoseconds since 1970.
void UnixTimeOf(int64_t fileTime, int64_t* seconds, int32_t* nanos);

// The calling thread's last failure: a Windows error code, turned into the
// classic code FileLastError answers (the codes the layer names are Windows's
// own; others that mean the same are folded into them).
void SetWinError(DWORD error);
// Sets a classic code directly (its text is that of the Windows code of the same number).
void SetError(uint32_t code);

// A handle for `handle`, which the table then owns (it is closed with the
// last layer handle on it). `append`: every write goes to the end.
FileHandle RegisterHandle(HANDLE handle, uint32_t share, bool append);
// The system handle behind a layer handle, or INVALID_HANDLE_VALUE. The
// handle stays valid only while the layer handle is open.
HANDLE HandleOf(FileHandle file);
// A number no handle of the process has had or will have (files and listings alike).
int64_t NewHandleNumber();

// Whether the attributes and reparse tag name a link of the kinds that lead
// elsewhere (symbolic links, junctions, mount points: name surrogates).
inline bool IsNameSurrogate(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (reparseTag & 0x20000000u) != 0;
}
// The attributes and reparse tag of an open handle; false when they cannot be had.
bool AttributesOf(HANDLE handle, DWORD* attributes, DWORD* reparseTag);

}  // namespace files_windows
