// Helpers of the ZIP targets: the engine's answers for one archive and the
// checks every result must pass (ZIP_OK, or a negative code whose message
// stands in the log).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/packer_zip/packer_zip.h"

namespace fz {

struct ListResult {
  int32_t status = 0;
  std::vector<EntryInfo> entries;
};

int32_t ZipCheck(const std::u16string& zip);
ListResult ZipList(const std::u16string& zip);
int32_t ZipMoveData(const std::u16string& zip, const std::u16string& name, MoveEntryData* data);

// Fails unless `status` is ZIP_OK or negative with a packer_zip error line in `logText`.
void CheckStatus(const char* what, int32_t status, const std::string& logText, const std::string& label);

// The byte ranges mode 4 reported must describe the archive's bytes:
// a central header at CDHOffset that points at a local header at LFHOffset,
// the data offset behind the local name and extra field, and the local
// extent made of them, the compressed size and a descriptor of 0, 12 or 16.
void CheckMoveData(const MoveEntryData& d, const std::string& bytes, const std::string& label);

// The local part (local header to descriptor) of a listed entry.
struct LocalPart {
  size_t index;  // in the listing
  std::string bytes;
};
// The local parts of the first listed entries that mode 4 locates (by a name
// unique without regard to case, since mode 4 finds only the first of a
// name), except entry `skip` and entries whose claimed range holds another
// entry's local header or runs into the directory (their extent is already
// wrong, so an edit elsewhere may rightly change bytes it claims).
std::vector<LocalPart> LocalParts(const std::u16string& zip, const std::string& bytes, const ListResult& list,
                                  size_t skip);
// The LocalHeaderOffset of every central header, walked as the engine walks.
std::vector<int64_t> RawLocalOffsets(const std::string& bytes);
// True when the local range of `d` (entry `index` of the listing) holds the
// local header of another entry: cutting or overwriting it would destroy
// that entry, so an edit of `d` must be refused.
bool RangeHoldsOtherEntry(const MoveEntryData& d, size_t index, const std::string& bytes);
// Each part (its index already moved to the new listing) must stand, byte for
// byte, where its central header now points. The directory is read from the
// bytes: the module's descriptor search may legitimately lose an entry whose
// descriptor has no signature once a signed one follows it.
void CheckLocalPartsKept(const std::vector<LocalPart>& parts, const std::string& after,
                         const std::string& label);

// The end record a reader of the module takes: the last one whose comment
// ends the file and whose directory ends at it (or behind a ZIP64 locator),
// else the last one of all; npos when there is none.
size_t ChosenEndRecord(const std::string& bytes);
// The directory agrees with its end record: walked as the engine walks, it
// holds exactly NrOfEntries headers (and `listed` was the listing's count),
// ends exactly at CDOffset + CDSize, and the end record follows it directly.
// Only on such an archive can an edit's effect on the listing be predicted:
// a header whose extent runs past the directory, or one hidden behind
// NrOfEntries, makes the walk see another directory than the edit changes.
bool DirectoryConsistent(const std::string& bytes, size_t listed);
// What every edit that writes requires of an archive before it writes: the
// directory, walked as the engine walks it, is NrOfEntries headers that end
// exactly at CDOffset + CDSize, where the end record stands, and no ZIP64
// locator stands in front of the end record.
bool EditableLayout(const std::string& bytes);

bool SameEntry(const EntryInfo& a, const EntryInfo& b);
std::string ShowList(const ListResult& list);
uint16_t Le16(const std::string& s, size_t o);
uint32_t Le32(const std::string& s, size_t o);

// An entry as an edit's targets compare it before and after: its stored
// name, sizes and CRC, and whether its data checks out.
struct SeenEntry {
  std::string name;
  uint32_t crc;
  int64_t compr, uncompr;
  bool verified;
};
std::vector<SeenEntry> ReadSeen(const std::u16string& zip, const std::vector<ZipEntry>& entries);
std::string ShowSeen(const std::vector<SeenEntry>& list);
// Whether an addition's temporary archive is left in the targets' folder.
bool AddTempLeft();

}  // namespace fz
