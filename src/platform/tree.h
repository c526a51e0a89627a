// Walking a folder tree from descriptors held: each name is opened or
// looked at inside a folder that is already open, never by a path that was
// checked before, so that a folder renamed or swapped for a link while the
// walk goes on cannot send an open elsewhere. What a name is, is told from
// the open handle (fstat), and an open never blocks: a FIFO or a device is
// refused without being waited for.
//
// Handles are the file layer's (files.h); a folder's handle is good only
// for the calls below, FileGetInfo, FileGetIdentity and FileClose. A link
// opened as itself (not followed) is good for FileReadLink, FileGetInfo,
// FileGetIdentity and FileClose. All functions are thread-safe.
//
// On Windows (windows/tree.cc) there is no openat: a child is opened by the
// held folder's path and its name, and the folder is held without sharing
// its deletion, so that it cannot be renamed or replaced while it is held.
// Links (symbolic links, junctions, mount points) are refused there,
// followed or not (FileLastError 5, the kind kKindLink), as the rest of the
// Windows layer refuses them; FileReadLink always fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// One name of a folder and what the name itself is (not followed: a link is
// kKindLink), looked at in the open folder (fstatat), not opened.
struct TreeChild {
  std::u16string name;  // as TextFromNameBytes gives it
  FileInfo info;        // kind kKindMissing when the name went meanwhile
  FileIdentity identity;
};

// Opens `name` inside the open folder `folder`, or, with `folder` kNoFile,
// the path `name` (Windows form) itself. A final link is followed when
// `followLink` (a chain of links without end fails: "Too many levels of
// symbolic links"); otherwise a link is opened as itself. Kept: a regular
// file (open for reading), a folder, or the link itself when not followed;
// `info` is filled from the open handle. Anything else (a FIFO, a socket, a
// device) gives kNoFile with FileLastError 5 and `info->kind` what it is;
// a missing name 2. Inside a folder, `name` is one name: a '/' in it, "",
// "." and ".." are refused (87).
FileHandle FileOpenBelow(FileHandle folder, std::u16string_view name, bool followLink, FileInfo* info);

// The text of a link opened as itself by FileOpenBelow, as its bytes. 1 or 0.
int FileReadLink(FileHandle link, std::string* target);

// The names of the open folder (without "." and ".."), sorted by their bytes,
// each with what it is. 1, or 0 when the folder cannot be read.
int FolderReadChildren(FileHandle folder, std::vector<TreeChild>* children);
