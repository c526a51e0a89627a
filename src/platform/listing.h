// What the program reads from outside: the wildcard listing of a folder, each
// entry judged from its name alone, and the open of outside input (a disc's
// files). A disc is input the user did not make: a symbolic link on it is
// followed only when it stays inside the drive's root folder, and a FIFO, a
// socket or a device is never opened, so that reading a disc can neither hang
// nor pull a file of the user's into what the program sends away.
//
// Listings are handles of the file layer's numbering (never reused, never a
// file's handle). All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

// Opens outside input for reading: a disc's file, the INI beside the
// executable, anything the program reads but did not write. Only a regular
// file is opened, and never in a way that can block: a FIFO would wait for a
// writer, a device for its medium. The path is resolved first (every link in
// it, as realpath does); it is opened only when what it resolves to lies
// inside the root folder of the path's drive (C:'s root is the whole tree),
// and then without following a link (O_NOFOLLOW) and without blocking
// (O_NONBLOCK), its kind checked before and after the open. kNoFile
// otherwise: FileLastError 2 when the path or a link's target is missing, 5
// when it is no regular file or lies outside the root.
FileHandle FileOpenInput(std::u16string_view path, uint32_t share);

// Wildcard listing of a folder. The pattern holds '*' and '?' and matches
// names without regard to case. A folder without matches gives a valid, empty
// listing; a folder that cannot be read gives -1 and sets FileLastError
// (3 for a missing folder, 21 for a drive without a mapping).
//
// Each entry says what it is, judged from the name itself (lstat), never by
// opening it: a symbolic link counts as what it resolves to only when that
// lies inside the root folder of the folder's drive (as FileOpenInput judges
// it); one that leads outside, and a link whose target is missing yet would
// lie outside, are kEntryOutside. A link to nothing inside the root is a file
// entry (of size 0) whose open fails as that of a missing file does. Only a
// kEntryFile entry is a file that FileOpenInput opens.
using DirHandle = int64_t;
enum DirEntryKind : int {
  kEntryFile,       // a regular file, or a link inside the root to one
  kEntryDirectory,  // a folder, or a link inside the root to one
  kEntryOutside,    // a link (or a folder's link) leading out of the drive's root folder
  kEntryFifo,
  kEntrySocket,
  kEntryDevice,  // a character or block device
  kEntryOther,   // anything else, or a kind that could not be had
};
struct DirEntry {
  std::u16string name;
  int64_t size = 0;
  bool isDirectory = false;  // kind == kEntryDirectory
  DirEntryKind kind = kEntryFile;
};
DirHandle DirExamine(std::u16string_view folder, std::u16string_view pattern);
// Next entry in listing order (names sorted bytewise, for a stable order); 1 or 0 at the end.
int DirNextEntry(DirHandle listing, DirEntry* entry);
int DirIsOpen(DirHandle listing);
int DirFinish(DirHandle listing);
