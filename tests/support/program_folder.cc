/*
 * Gives a test its own folder with a copy of the program, so that the INI, archives and log of one
 * test stay apart from another's. Drives are mapped and disc folders filled first, then the
 * program runs there and its output files are looked up by extension.
 */
#include "support/program_folder.h"

#include <algorithm>
#include <filesystem>

namespace ts {

namespace fs = std::filesystem;

ProgramFolder::ProgramFolder() {
  fs::copy_file(BinaryDir() + "/tessaloom", Exe(), fs::copy_options::overwrite_existing);
}

void ProgramFolder::MapDrive(char letter, const std::string& folder, const std::string& type) {
  drives_.emplace_back(letter, dir_.Posix(folder) + ", " + type);
  fs::create_directories(dir_.Posix(folder));
  std::string ini = "[Drives]\r\n";
  // Built anew from all mappings so far, so an earlier drive stays mapped.
  for (const auto& [l, value] : drives_) ini += std::string(1, l) + " = " + value + "\r\n";
  WriteFile(dir_.Posix("tessaloom.ini"), ini);
}

std::string ProgramFolder::MakeStreamFolder(const std::string& disc) {
  const std::string stream = dir_.Posix(disc) + "/BDMV/STREAM";
  fs::create_directories(stream);
  return stream;
}

CommandResult ProgramFolder::Run(const std::vector<std::string>& arguments, const std::string& input) const {
  const std::string inputFile = dir_.Posix("stdin.txt");
  WriteFile(inputFile, input);
  std::string command = "cd " + Quote(path()) + " && ./tessaloom";
  for (const auto& a : arguments) command += " " + Quote(a);
  return ts::Run(command + " < " + Quote(inputFile));
}

std::vector<std::string> ProgramFolder::Archives() const {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(path()))
    if (e.path().extension() == ".zip") found.push_back(e.path().string());
  // directory_iterator gives no fixed order.
  std::sort(found.begin(), found.end());
  return found;
}

std::string ProgramFolder::LogPath() const {
  std::error_code ec;
  // With the error code a missing log folder means an empty loop and "" as the result, where the
  // other form would throw.
  for (const auto& e : fs::directory_iterator(dir_.Posix("log"), ec))
    if (e.path().extension() == ".txt") return e.path().string();
  return "";
}

// A packet has 192 bytes: a big-endian stamp of 4, then 0x47 and 187 pseudo-random ones. Packet 1
// has the stamp 1800, bytes 00 00 07 08. The same seed gives the same bytes.
std::string TransportStream(int packets, unsigned seed) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(packets) * 192);
  unsigned state = seed * 2654435761u + 1;
  for (int p = 0; p < packets; ++p) {
    const unsigned stamp = static_cast<unsigned>(p) * 1800u;
    for (int i = 3; i >= 0; --i) bytes += static_cast<char>((stamp >> (8 * i)) & 0xFF);
    bytes += '\x47';
    for (int i = 0; i < 187; ++i) {
      // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
      // periods.
      state = state * 1103515245u + 12345u;
      bytes += static_cast<char>((state >> 16) & 0xFF);
    }
  }
  return bytes;
}

}  // namespace ts
