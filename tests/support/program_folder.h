// A copy of the tool in a folder of its own, for tests that run it as a user would.
//
// The folder holds the executable (copied from the build folder), its INI
// file with a [Drives] group for the mapped drives, the discs the test makes,
// and whatever a run leaves behind: the archives and the log folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace ts {

class ProgramFolder {
 public:
  ProgramFolder();
  const std::string& path() const { return dir_.path(); }
  std::string Exe() const { return dir_.Posix("tessaloom"); }
  std::string Posix(const std::string& name) const { return dir_.Posix(name); }

  // Maps a drive letter to a folder of this one ("cdrom", "fixed", ...) and rewrites the INI file.
  void MapDrive(char letter, const std::string& folder, const std::string& type);
  // Makes `<disc>/BDMV/STREAM/` and returns its POSIX path.
  std::string MakeStreamFolder(const std::string& disc);

  // Runs the tool with `arguments` (each quoted for the shell) and `input` as standard input.
  CommandResult Run(const std::vector<std::string>& arguments, const std::string& input = "") const;

  std::vector<std::string> Archives() const;  // POSIX paths of the *.zip beside the executable, sorted
  std::string LogPath() const;                // the log file in log/ ("" when there is none)

 private:
  TempDir dir_;
  std::vector<std::pair<char, std::string>> drives_;
};

// A stream file of `packets` 192-byte transport packets (4-byte time stamp,
// 0x47 sync byte, 187 bytes of payload), its bytes drawn from `seed`.
std::string TransportStream(int packets, unsigned seed);

}  // namespace ts
