// Output files of an extraction: a file written whole under its final name,
// below a folder it cannot leave, or a device written in place.
//
// A regular output (or a name not yet taken) is written as a new file and
// takes its final name only when it is complete: a reader finds the old file
// or none until then, and the new file whole after. A name not yet taken is
// written, where the system allows, as a file without a name (O_TMPFILE)
// that Commit links in; if the process dies first, nothing is left. Else the
// new file lies beside its final name (".<name>.tlz-XXXXXX", made
// exclusively) and is renamed; if the process dies while writing, the old
// file (or no file) stays under the name and the new one is left under its
// hidden name. Outputs are not synced (extraction is no edit of an archive
// and has no journal): after a power failure, a name given in the last
// seconds before it may hold fewer bytes than were written, as after any
// unsynced write; the old file of a replaced name is never half overwritten. Anything else (a character device, a pipe) is written in
// place and never truncated. One FileOutput is one output, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

// Creates a new file under its final name for writing, with the permission
// bits `mode` less the umask, and only when nothing has that name: never over
// an older file, never through a symbolic link planted there (O_CREAT |
// O_EXCL | O_NOFOLLOW). kNoFile when it cannot be made, with FileLastError 80
// when the name is taken (by a file, a folder or a link of any kind).
FileHandle FileCreateNew(std::u16string_view path, uint32_t mode);

// Makes the folder `relative` (parts as for FileOutput::OpenBelow) below
// `root`, with every folder on the way, following no symbolic link; 1, or 0
// with the reason in *error.
int FileMakeFolderBelow(std::u16string_view root, std::u16string_view relative, std::string* error);

// Gives the folder `relative` below `root` (reached as FileMakeFolderBelow
// reaches it, following no symbolic link) the permission bits `mode`
// exactly (-1 leaves them) and the modification and access time `modified`
// (seconds since 1970 UTC; -1 leaves them); 1, or 0 with the reason in
// *error. On Windows it does nothing and answers 1.
int FileSetFolderBelow(std::u16string_view root, std::u16string_view relative, int64_t mode, int64_t modified,
                       std::string* error);

// While one lives on a thread, the outputs below a folder made on that
// thread (FileOutput::OpenBelow, FileMakeFolderBelow) open the folder once,
// at the first of them, and walk down from there: an extraction of many
// files into one folder does not look the folder's path up again for each,
// as tar -C works in the folder it changed into. The parts below it are
// walked for each output as ever.
class FileOutputRoots {
 public:
  FileOutputRoots();
  ~FileOutputRoots();
  FileOutputRoots(const FileOutputRoots&) = delete;
  FileOutputRoots& operator=(const FileOutputRoots&) = delete;
};

class FileOutput {
 public:
  enum Result : int {
    kFailed = 0,
    kOk = 1,
    kExists = 2,    // a file of that name is there and replacing was not asked for
    kSameFile = 3,  // the name is the file that must not be written (the input)
  };

  FileOutput() = default;
  ~FileOutput();  // an output not committed: its new file is removed
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  // The output `path` (Windows form). Refuses the file that `avoid` names.
  int Open(std::u16string_view path, bool replace, const FileIdentity& avoid);
  // The output `relative` below the folder `root` (Windows form; made when
  // missing). `relative` is made of '/'-separated parts, none empty, "." or
  // ".." (the caller has refused such names). Folders on the way are made as
  // needed (0777 less the umask); no symbolic link on the way, nor one at the
  // final name, is followed, so nothing is written outside `root`.
  int OpenBelow(std::u16string_view root, std::u16string_view relative, bool replace,
                const FileIdentity& avoid);
  // Before Open: the new file gets exactly the permission bits `mode` (no
  // umask), and is made 0600 until Commit sets them, so that its data is
  // never readable by more users than the bits allow. Without it a new file
  // is made 0666 less the umask. Ignored for a device written in place; no
  // effect on Windows, which has no such bits.
  void SetMode(uint32_t mode) { mode_ = static_cast<int64_t>(mode & 07777); }
  // 1 or 0.
  int Write(const void* data, size_t size);
  // Sets the modification and access time (seconds since 1970 UTC; -1 leaves
  // them) and gives a new file its name; 1, kExists when a file took the
  // name meanwhile and replacing was not asked for, or 0.
  int Commit(int64_t modified);
  // What failed, in the operating system's words.
  const std::string& ErrorText() const { return error_; }

 private:
  int Fail(const std::string& what, int error);
  int OpenIn(int folder, const std::string& name, bool replace, const FileIdentity& avoid);
  int CommitUnnamed();

  int folder_ = -1;
  int fd_ = -1;
  std::string temp_;
  std::string name_;
  bool inPlace_ = false;
  bool unnamed_ = false;  // an O_TMPFILE file, linked in by Commit
  bool replace_ = false;
  int64_t mode_ = -1;  // -1: 0666 less the umask
  std::string error_;
};
