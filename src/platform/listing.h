// What the program reads from outside: the wildcard listing of a folder, each
// entry judged from its name alone, and the open of outside input (a disc's
// files). A disc is input the user did not make: a symbolic link on it is
// followed only when it stays inside the drive's root folder, and a FIFO, a
// socket or a device is never opened, so that reading a disc can neither hang
// nor pull a file of the user's into what the program sends away.
//
// Listings are handles of the file layer's numbering (never reused, never a
// file's handle). All functions are thread-safe.
//
// On Windows (windows/listing.cc) there is no openat2: each folder part of
// the path is opened itself without following a reparse point and refused
// when it is a link or junction, and held, without sharing its renaming, until
// the file is open; links on a disc are refused, never followed (a link entry
// is kEntryOutside). The file is kept only when the open handle is a disk
// file. The listing matches the pattern itself, so the system's 8.3 short
// names never match. The test seams: the walk is the only way (the first does
// nothing), and the hook hears the Windows path in UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.h"

// Opens outside input for reading: a disc's file, anything the program reads
// but did not write. Only a regular file is opened, and never in a way that
// can block: a FIFO would wait for a writer, a device for its medium. The
// path is looked up from a descriptor of its drive's root folder (C:'s root
// is the whole tree) and never leaves it: openat2 with RESOLVE_BENEATH, or,
// where the kernel lacks it, a walk that opens one name at a time from the
// folder before it without following links and works out each link itself.
// A link on the disc is followed while it stays beneath the root (an
// absolute one when its text names a place inside the root folder), so a
// folder of the path swapped for a link while the program reads cannot take
// the open outside. Opened with O_NONBLOCK, its kind checked on the open
// descriptor. kNoFile otherwise: FileLastError 2 when the file or a link's
// target inside is missing, 5 when it is no regular file or the path leads
// out of the root (then nothing outside is looked at).
FileHandle FileOpenInput(std::u16string_view path, uint32_t share);

// Wildcard listing of a folder. The pattern holds '*' and '?' and matches
// names without regard to case. A folder without matches gives a valid, empty
// listing; a folder that cannot be read gives -1 and sets FileLastError
// (3 for a missing folder, 21 for a drive without a mapping).
//
// The folder is opened beneath its drive's root as FileOpenInput opens a
// file, and each entry says what it is, judged from its name in that open
// folder (fstatat), never by opening it for reading: a symbolic link counts
// as what it leads to beneath the root (looked up as FileOpenInput does);
// one that leads out of the root is kEntryOutside, and so is every entry of
// a folder that itself leads out. A link to nothing inside the root is a file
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
  bool isLink = false;  // the name itself is a symbolic link (kind: what it leads to)
};
// Test seams. The first makes every lookup beneath a root take the walk, as
// on a kernel without openat2. The second runs `hook` with the POSIX path
// right after each successful FileOpenInput, before the handle is handed
// out (so a test can change the name under an open file); an empty function
// undoes it. Set them before other threads use the layer.
void FileSetBeneathWalkForTest(bool forced);
void FileSetAfterInputOpenForTest(std::function<void(const std::string& posixPath)> hook);

DirHandle DirExamine(std::u16string_view folder, std::u16string_view pattern);
// Next entry in listing order (names sorted bytewise, for a stable order); 1 or 0 at the end.
int DirNextEntry(DirHandle listing, DirEntry* entry);
int DirIsOpen(DirHandle listing);
int DirFinish(DirHandle listing);
