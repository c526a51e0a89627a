// The metadata edits in place: an entry's name (both headers), its comment
// and its Unix permission bits (central header), the archive's comment (end
// record). Each keeps every other byte of the archive.
//
// Everything is decided before the first write, under the exclusive hold,
// on the archive's 64-bit view (wide_plan.h): the end records, the whole
// directory read in one block and checked, the edited entry's local part
// located with its signature and name. Every refusal leaves the archive
// untouched. The writes, with what a reader finds if the process dies or the
// power fails after each (journal_format.h's states):
//
// - A rename whose headers keep their lengths is one patch (P1..P4): up to
//   P2 the archive as it was; in P3 the journal makes all the writes again,
//   so a reader that comes before the recovery may find the local header
//   renamed and the central one not (the next call completes it); from the
//   end of P3 the renamed archive.
// - A rename that changes a header's length is a redo (R1..R6): the local
//   header with its name and extra field is the changed local part, the
//   bytes behind it up to the directory move by the difference (R4), then
//   the new local header, the new directory and its closing records are
//   written and the file cut to its new length (R5). Up to R3 the archive
//   as it was; in R4 and R5 a damaged one that the next call's recovery
//   completes; from the end of R5 the renamed archive.
// - A comment or the permission bits change only the directory or the end
//   record: an undo of nothing appended (U1..U6) whose new tail is the
//   directory (or the end record) rewritten. Up to U4 the archive as it was
//   (U4 writes nothing here); in U5 the tail is being written: the recovery
//   writes it again, or, where the record "writing" was lost with the power,
//   puts the old tail back; from the end of U5 the edited archive.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/common_string/common_string.h"
#include "modules/packer_zip/extra_fields.h"
#include "modules/packer_zip/little_endian.h"
#include "modules/packer_zip/wide_plan.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

using Header = ZipWideHeader;
using Archive = ZipWideArchive;

// Where a central header keeps its host and its external attributes.
constexpr size_t kMadeByField = 4;
constexpr size_t kExternalField = 38;
// The Info-ZIP Unicode Path field: a second name for readers that know it.
constexpr uint16_t kExtraUnicodePath = 0x7075;
constexpr uint16_t kHostUnix = 3;

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDirectory = 0040000;
constexpr uint32_t kTypeRegular = 0100000;

std::u16string Slashed(std::u16string_view name) {
  std::u16string s(name);
  for (auto& c : s)
    if (c == u'\\') c = u'/';
  return s;
}

int32_t Refuse(const std::u16string& zip, const char16_t* location, const std::u16string& message,
               const char16_t* why, int32_t status) {
  LogLazy(location, 0, [&] { return message; });
  ZIP_NoteFailure(why, zip, "");
  return status;
}

// The first entry of that name, matched as the edits of many entries match.
std::optional<Header> Find(const Archive& a, std::u16string_view name, int32_t CaseSensitive) {
  ZipNameWanted wanted{std::u16string(name)};
  for (size_t j = 0; j < a.headers.size(); ++j) wanted.See(a.headers.Name(j));
  for (const Header& h : a.headers)
    if (wanted.Matches(h, CaseSensitive)) return h;
  return std::nullopt;
}

int32_t NotFound(const Archive& a, std::u16string_view name) {
  LogLazy(u"ZIP_Meta64 (2701)", 0,
          [&] { return u"ERROR! file not found in ZIP FILE >" + std::u16string(name) + u"<"; });
  ZIP_NoteFailure(u"no such entry", a.zip, "");
  return ZIP_ERR_ENTRY_NOT_FOUND;
}

// The archive held exclusively, opened for writing and loaded; the name's first entry.
int32_t OpenWithEntry(Archive& a, ZipHold& hold, ScopedFile& file, std::u16string_view name,
                      int32_t CaseSensitive, std::optional<Header>* h) {
  const int32_t status = ZipWideOpenForEdit(a, hold, file);
  if (status != ZIP_OK) return status;
  *h = Find(a, name, CaseSensitive);
  return *h ? ZIP_OK : NotFound(a, name);
}

// The same for reading only, under a shared hold.
int32_t OpenToRead(Archive& a, ZipHold& hold, ScopedFile& file) {
  const int32_t held = hold.Take(a.zip, false);
  if (held != ZIP_OK) return held;
  file = ScopedFile(FileOpenRead(a.zip, kZipShareArchive));
  if (!FileIsOpen(file.get())) {
    ZIP_NoteFailure(u"the archive cannot be opened", a.zip);
    LogLazy(u"ZIP_Meta64 (2702)", 0, [&] { return u"ERROR! Reading file >" + a.zip + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  a.file = file.get();
  return ZipWideLoad(a);
}

std::string_view Bytes(const Archive& a, int64_t from, int64_t size) {
  return {reinterpret_cast<const char*>(a.dir.At(from, size)), static_cast<size_t>(size)};
}

// The directory as it stands, [CDOffset, the closing records).
std::string DirectoryOf(const Archive& a) {
  return std::string(Bytes(a, a.end.DirOffset(), a.end.DirSize()));
}

// The records that close the archive behind a directory now at `offset` of
// `size` bytes: the archive's own, every byte kept but the directory's
// offset and size (and the locator's pointer to a ZIP64 end record, which
// moves with the directory's end); made anew (ZipWideEndRecords) only where
// a value no longer fits the records the archive has.
std::string ClosingRecords(const Archive& a, int64_t offset, int64_t size) {
  const int64_t from = a.end.RecordsStart();
  std::string r(Bytes(a, from, a.end.Length - from));
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  uint8_t* e = p + (a.end.Offset - from);
  const bool fits = offset < 0xFFFFFFFF && size < 0xFFFFFFFF;
  if (!a.end.Zip64) {
    if (!fits) {
      std::string made;
      ZipWideEndRecords(&made, a, a.end.EntryCount(), offset, size, false);
      return made;
    }
    ZipStoreLe32(e + 12, static_cast<uint32_t>(size));
    ZipStoreLe32(e + 16, static_cast<uint32_t>(offset));
    return r;
  }
  ZipStoreLe64(p + 40, size);
  ZipStoreLe64(p + 48, offset);
  ZipStoreLe64(e - ZIP64_LOCATOR_SIZE + 8, offset + size);
  // A saturated 32-bit field stays saturated: the ZIP64 record holds the value.
  const auto set32 = [&](size_t at, int64_t v) {
    if (ZipLoadLe32(e + at) != 0xFFFFFFFFu)
      ZipStoreLe32(e + at, v < 0xFFFFFFFF ? static_cast<uint32_t>(v) : 0xFFFFFFFFu);
  };
  set32(12, size);
  set32(16, offset);
  return r;
}

// The directory rewritten in place, its length unchanged or not: the new
// tail written over the old directory and records (an undo of nothing
// appended, see above).
int32_t WriteDirectory(const Archive& a, std::string directory, int64_t newSize) {
  ZipEdit edit;
  edit.At = a.end.DirOffset();
  edit.OldSize = 0;
  edit.KeptEnd = a.end.DirOffset();
  edit.Tail = std::move(directory);
  edit.Tail += ClosingRecords(a, a.end.DirOffset(), newSize);
  if (ZIP_ApplyEdit(a.zip, a.file, edit) != ZIP_OK) {
    LogLazy(u"ZIP_Meta64 (2703)", 0, [&] { return u"ERROR! Writing file >" + a.zip + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  return ZIP_OK;
}

// An extra field without its Unicode Path fields; a field that runs past the
// end stops the walk and the rest is kept as it is.
std::string WithoutUnicodePath(std::string_view extra) {
  std::string out;
  size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(extra.data()) + pos;
    const size_t size = ZipLoadLe16(p + 2);
    if (pos + 4 + size > extra.size()) break;
    if (ZipLoadLe16(p) != kExtraUnicodePath) out.append(extra.substr(pos, 4 + size));
    pos += 4 + size;
  }
  out.append(extra.substr(pos));
  return out;
}

bool HasNonAscii(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The new local part of a rename, in a temporary part (ZipTempPart).
class PartFile {
 public:
  bool Make(std::u16string_view ZipFile, const std::string& bytes) {
    if (!part_.Create(ZipFile)) return false;
    const auto n = static_cast<int64_t>(bytes.size());
    return FileWriteAt(part_.file(), 0, bytes.data(), n) == n;
  }
  const std::u16string& path() const { return part_.path(); }

 private:
  ZipTempPart part_;
};

// Whether the kept local part in front of the entry at `offset` ends before it.
int32_t CheckInFront(const Archive& a, int64_t offset) {
  const auto self = std::lower_bound(a.locals.begin(), a.locals.end(), offset);
  if (self == a.locals.begin()) return ZIP_OK;
  const int64_t previous = *(self - 1);
  for (const Header& h : a.headers) {
    if (h.Wide.Offset != previous) continue;
    ZipWideLocal part;
    const int32_t status = ZipWideLocate(a, h, &part);
    if (status != ZIP_OK) return status;
    if (part.Offset + part.Extent > offset) {
      LogLazy(u"ZIP_Meta64 (2704)", 0, [&] {
        return u"ERROR! Inconsistent archive layout! Local parts overlap at >" + _ZIP_HexText(offset) + u"<";
      });
      ZIP_NoteFailure(u"the archive disagrees with itself", a.zip, "");
      return ZIP_ERR_INVALID;
    }
    return ZIP_OK;
  }
  return ZIP_OK;
}

// ------------------------------------------------------------------ modes

std::u16string Octal(uint32_t v) {
  std::u16string s;
  for (int shift = 9; shift >= 0; shift -= 3) s += static_cast<char16_t>(u'0' + ((v >> shift) & 7));
  return s;
}

uint32_t WhoBits(char who) {
  switch (who) {
    case 'u':
      return 04700;
    case 'g':
      return 02070;
    case 'o':
      return 01007;
    default:
      return 07777;
  }
}

}  // namespace

bool ZIP_ApplyModeText(std::string_view Mode, uint32_t Old, bool IsDirectory, uint32_t* New) {
  if (Mode.empty()) return false;
  if (std::all_of(Mode.begin(), Mode.end(), [](char c) { return c >= '0' && c <= '7'; })) {
    if (Mode.size() > 5) return false;
    uint32_t v = 0;
    for (const char c : Mode) v = v * 8 + static_cast<uint32_t>(c - '0');
    if (v > 07777) return false;
    *New = v;
    return true;
  }
  uint32_t mode = Old & 07777;
  size_t i = 0;
  while (true) {
    // One clause: [ugoa]* then one or more of [-+=][rwxXst]*.
    uint32_t who = 0;
    for (; i < Mode.size() && std::strchr("ugoa", Mode[i]) != nullptr && Mode[i] != '\0'; ++i)
      who |= WhoBits(Mode[i]);
    if (who == 0) who = 07777;
    if (i >= Mode.size() || std::strchr("+-=", Mode[i]) == nullptr || Mode[i] == '\0') return false;
    while (i < Mode.size() && std::strchr("+-=", Mode[i]) != nullptr && Mode[i] != '\0') {
      const char op = Mode[i++];
      uint32_t perm = 0;
      for (; i < Mode.size() && std::strchr("rwxXst", Mode[i]) != nullptr && Mode[i] != '\0'; ++i) {
        switch (Mode[i]) {
          case 'r':
            perm |= 0444;
            break;
          case 'w':
            perm |= 0222;
            break;
          case 'x':
            perm |= 0111;
            break;
          case 'X':
            if (IsDirectory || (mode & 0111) != 0) perm |= 0111;  // as it stands after the clauses before
            break;
          case 's':
            perm |= 06000;
            break;
          case 't':
            perm |= 01000;
            break;
        }
      }
      perm &= who;
      if (op == '+') mode |= perm;
      if (op == '-') mode &= ~perm;
      if (op == '=') mode = (mode & ~who) | perm;
    }
    if (i == Mode.size()) break;
    if (Mode[i] != ',' || ++i == Mode.size()) return false;
  }
  *New = mode;
  return true;
}

uint32_t ZIP_EntryMode(uint16_t VersionMadeBy, uint32_t ExternalAttributes, std::string_view NameBytes) {
  const uint32_t upper = ExternalAttributes >> 16;
  if ((VersionMadeBy >> 8) == kHostUnix && upper != 0) return upper;
  // Another host's entry: a folder when its name or its DOS attribute says
  // so, else a file, with the bits readers give such entries (write taken
  // away where the DOS attribute says read-only).
  const bool folder = (!NameBytes.empty() && NameBytes.back() == '/') || (ExternalAttributes & 0x10) != 0;
  uint32_t mode = folder ? (kTypeDirectory | 0755) : (kTypeRegular | 0644);
  if ((ExternalAttributes & 0x01) != 0) mode &= ~uint32_t{0222};
  return mode;
}

int32_t ZIP_SetMode64(std::u16string_view ZipFile, const std::vector<std::u16string>& Names,
                      std::string_view Mode, int32_t CaseSensitive) {
  LogLazy(u"ZIP_Meta64 (2710)", [&] {
    return u"************* ZIP_SetMode64 ************** ZipFile >" + std::u16string(ZipFile) + u"< Mode >" +
           TextFromNameBytes(Mode) + u"<";
  });
  if (Names.empty())
    return Refuse(std::u16string(ZipFile), u"ZIP_Meta64 (2713)", u"ERROR! No entry named",
                  u"no entry is named", ZIP_ERR_WRONG_PARAMETER);
  uint32_t probe = 0;
  if (!ZIP_ApplyModeText(Mode, 0644, false, &probe))
    return Refuse(std::u16string(ZipFile), u"ZIP_Meta64 (2711)",
                  u"ERROR! Not a mode >" + TextFromNameBytes(Mode) + u"<", u"not a permission mode",
                  ZIP_ERR_WRONG_PARAMETER);
  Archive a;
  a.zip = std::u16string(ZipFile);
  ZipHold hold;
  ScopedFile file;
  int32_t status = ZipWideOpenForEdit(a, hold, file);
  if (status != ZIP_OK) return status;
  std::vector<Header> edited;
  for (const std::u16string& n : Names) {
    const std::u16string name = Slashed(n);
    ZipNameWanted wanted{name};
    for (size_t j = 0; j < a.headers.size(); ++j) wanted.See(a.headers.Name(j));
    bool any = false;
    for (const Header& h : a.headers) {
      if (!wanted.Matches(h, CaseSensitive)) continue;
      any = true;
      if (std::none_of(edited.begin(), edited.end(), [&](const Header& e) { return e.Index == h.Index; }))
        edited.push_back(h);
    }
    if (!any) return NotFound(a, name);
  }
  std::string directory = DirectoryOf(a);
  const int64_t cdOffset = a.end.DirOffset();
  for (const Header& h : edited) {
    const uint32_t old = ZIP_EntryMode(h.Fixed.VersionMadeBy(), h.Fixed.ExternalAttributes(), h.Name);
    const bool folder = (old & kTypeMask) == kTypeDirectory;
    uint32_t perm = 0;
    ZIP_ApplyModeText(Mode, old, folder, &perm);
    const uint32_t type =
        (old & kTypeMask) != 0 ? (old & kTypeMask) : (folder ? kTypeDirectory : kTypeRegular);
    const uint32_t external = ((type | perm) << 16) | (h.Fixed.ExternalAttributes() & 0xFFFF);
    auto* p = reinterpret_cast<uint8_t*>(directory.data()) + (h.Offset - cdOffset);
    ZipStoreLe16(p + kMadeByField,
                 static_cast<uint16_t>((kHostUnix << 8) | (h.Fixed.VersionMadeBy() & 0xFF)));
    ZipStoreLe32(p + kExternalField, external);
    LogLazy(u"ZIP_Meta64 (2712)", [&] {
      return u"Mode of >" + ZipWideName(h) + u"< from >" + Octal(old & 07777) + u"< to >" + Octal(perm) +
             u"<";
    });
  }
  return WriteDirectory(a, std::move(directory), a.end.DirSize());
}

int32_t ZIP_SetEntryComment64(std::u16string_view ZipFile, std::u16string_view Name, std::string_view Comment,
                              int32_t CaseSensitive) {
  const std::u16string name = Slashed(Name);
  LogLazy(u"ZIP_Meta64 (2720)", [&] {
    return u"************* ZIP_SetEntryComment64 ************** ZipFile >" + std::u16string(ZipFile) +
           u"< Entry >" + name + u"< CommentLength >" + Dec(static_cast<int64_t>(Comment.size())) + u"<";
  });
  if (Comment.size() > 0xFFFF)
    return Refuse(
        std::u16string(ZipFile), u"ZIP_Meta64 (2721)",
        u"ERROR! Comment longer than 65535 bytes >" + Dec(static_cast<int64_t>(Comment.size())) + u"<",
        u"the comment is longer than 65,535 bytes", ZIP_ERR_WRONG_PARAMETER);
  Archive a;
  a.zip = std::u16string(ZipFile);
  ZipHold hold;
  ScopedFile file;
  std::optional<Header> h;
  int32_t status = OpenWithEntry(a, hold, file, name, CaseSensitive, &h);
  if (status != ZIP_OK) return status;
  const int64_t cdOffset = a.end.DirOffset();
  const int64_t commentAt = h->Offset + ZIP_CDH_SIZE + h->Fixed.FilenameLength() + h->Fixed.ExtraLength();
  if (Bytes(a, commentAt, h->Fixed.CommentLength()) == Comment) return ZIP_OK;  // nothing to change
  std::string directory = DirectoryOf(a);
  CentralDirectoryHeader fixed = h->Fixed;
  fixed.SetCommentLength(static_cast<uint16_t>(Comment.size()));
  std::memcpy(directory.data() + (h->Offset - cdOffset), fixed.Raw, ZIP_CDH_SIZE);
  directory.replace(static_cast<size_t>(commentAt - cdOffset), h->Fixed.CommentLength(), Comment);
  const auto size = static_cast<int64_t>(directory.size());
  return WriteDirectory(a, std::move(directory), size);
}

int32_t ZIP_SetComment64(std::u16string_view ZipFile, std::string_view Comment) {
  LogLazy(u"ZIP_Meta64 (2730)", [&] {
    return u"************* ZIP_SetComment64 ************** ZipFile >" + std::u16string(ZipFile) +
           u"< CommentLength >" + Dec(static_cast<int64_t>(Comment.size())) + u"<";
  });
  const std::u16string zip(ZipFile);
  if (Comment.size() > 0xFFFF)
    return Refuse(
        zip, u"ZIP_Meta64 (2731)",
        u"ERROR! Comment longer than 65535 bytes >" + Dec(static_cast<int64_t>(Comment.size())) + u"<",
        u"the comment is longer than 65,535 bytes", ZIP_ERR_WRONG_PARAMETER);
  // Readers find the end record as the last "PK\5\6" of the file: a comment
  // that holds one would be taken for it.
  if (Comment.find(std::string_view("PK\x05\x06", 4)) != std::string_view::npos)
    return Refuse(zip, u"ZIP_Meta64 (2732)", u"ERROR! Comment holds the end record's signature",
                  u"the comment holds the end record's signature (PK\\5\\6)", ZIP_ERR_WRONG_PARAMETER);
  Archive a;
  a.zip = zip;
  ZipHold hold;
  ScopedFile file;
  int32_t status = ZipWideOpenForEdit(a, hold, file);
  if (status != ZIP_OK) return status;
  // Only the end record and what follows it change: its comment length, the
  // comment; bytes that followed the old comment follow the new one.
  const int64_t endAt = a.end.Offset;
  const std::string_view after = Bytes(a, endAt + ZIP_EOCD_SIZE, a.end.Length - endAt - ZIP_EOCD_SIZE);
  const size_t oldLength = std::min<size_t>(after.size(), a.end.Eocd.CommentLength());
  if (after.substr(0, oldLength) == Comment && oldLength == a.end.Eocd.CommentLength()) return ZIP_OK;
  EndOfCentralDirectory e = a.end.Eocd;
  e.SetCommentLength(static_cast<uint16_t>(Comment.size()));
  ZipEdit edit;
  edit.At = endAt;
  edit.OldSize = 0;
  edit.KeptEnd = endAt;
  edit.Tail.assign(reinterpret_cast<const char*>(e.Raw), e.Size);
  edit.Tail += Comment;
  edit.Tail += after.substr(oldLength);
  if (ZIP_ApplyEdit(a.zip, a.file, edit) != ZIP_OK) {
    LogLazy(u"ZIP_Meta64 (2703)", 0, [&] { return u"ERROR! Writing file >" + a.zip + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  return ZIP_OK;
}

int32_t ZIP_ReadComment64(std::u16string_view ZipFile, std::string* Comment) {
  Comment->clear();
  Archive a;
  a.zip = std::u16string(ZipFile);
  ZipHold hold;
  ScopedFile file;
  const int32_t status = OpenToRead(a, hold, file);
  if (status != ZIP_OK) return status;
  const int64_t at = a.end.Offset + ZIP_EOCD_SIZE;
  const int64_t n = std::min<int64_t>(a.end.Eocd.CommentLength(), a.end.Length - at);
  Comment->assign(Bytes(a, at, n));
  return ZIP_OK;
}

int32_t ZIP_ReadEntryComment64(std::u16string_view ZipFile, std::u16string_view Name, int32_t CaseSensitive,
                               std::string* Comment) {
  Comment->clear();
  Archive a;
  a.zip = std::u16string(ZipFile);
  ZipHold hold;
  ScopedFile file;
  const int32_t status = OpenToRead(a, hold, file);
  if (status != ZIP_OK) return status;
  const std::u16string name = Slashed(Name);
  const std::optional<Header> h = Find(a, name, CaseSensitive);
  if (!h) return NotFound(a, name);
  const int64_t at = h->Offset + ZIP_CDH_SIZE + h->Fixed.FilenameLength() + h->Fixed.ExtraLength();
  Comment->assign(Bytes(a, at, h->Fixed.CommentLength()));
  return ZIP_OK;
}

int32_t ZIP_RenameEntry64(std::u16string_view ZipFile, std::u16string_view Name, std::u16string_view NewName,
                          int32_t CaseSensitive) {
  const std::u16string zip(ZipFile);
  const std::u16string name = Slashed(Name);
  const std::u16string newName = Slashed(NewName);
  LogLazy(u"ZIP_Meta64 (2740)", [&] {
    return u"************* ZIP_RenameEntry64 ************** ZipFile >" + zip + u"< Entry >" + name +
           u"< NewName >" + newName + u"<";
  });
  // The name as the additions store it: its UTF-8 bytes (an escaped name:
  // the bytes it stands for), bit 11 where it is not plain ASCII.
  const std::string stored = TextToNameBytes(newName);
  if (stored.empty() || stored.find('\0') != std::string::npos)
    return Refuse(zip, u"ZIP_Meta64 (2741)", u"ERROR! No valid new name >" + newName + u"<",
                  u"the new name is empty or holds a zero byte", ZIP_ERR_WRONG_PARAMETER);
  if (stored.size() > 0xFFFF)
    return Refuse(zip, u"ZIP_Meta64 (2742)",
                  u"ERROR! Entry name longer than 65535 bytes in UTF-8 >" +
                      Dec(static_cast<int64_t>(stored.size())) + u"<",
                  u"the new name is longer than 65,535 bytes", ZIP_ERR_WRONG_PARAMETER);
  Archive a;
  a.zip = zip;
  ZipHold hold;
  ScopedFile file;
  std::optional<Header> found;
  int32_t status = OpenWithEntry(a, hold, file, name, CaseSensitive, &found);
  if (status != ZIP_OK) return status;
  const Header& h = *found;
  // Another entry of the new name (matched as the old one is) is refused:
  // the rename would make two entries of one name.
  {
    ZipNameWanted wanted{newName};
    for (size_t j = 0; j < a.headers.size(); ++j) wanted.See(a.headers.Name(j));
    for (const Header& other : a.headers) {
      if (other.Index != h.Index && wanted.Matches(other, CaseSensitive))
        return Refuse(zip, u"ZIP_Meta64 (2743)",
                      u"ERROR! An entry of the new name exists already >" + ZipWideName(other) + u"<",
                      u"an entry of the new name exists already", ZIP_ERR_WRONG_PARAMETER);
    }
  }
  // A name's final '/' makes the entry a folder for readers: a file renamed
  // so would hide its data, a folder renamed without it would become a file.
  if ((h.Name.back() == '/') != (stored.back() == '/'))
    return Refuse(
        zip, u"ZIP_Meta64 (2747)",
        u"ERROR! The new name turns a folder into a file or a file into a folder >" + newName + u"<",
        u"the new name would turn a folder into a file or a file into a folder", ZIP_ERR_WRONG_PARAMETER);
  ZipWideLocal part;
  status = ZipWideLocate(a, h, &part);
  if (status != ZIP_OK) return status;
  status = CheckInFront(a, part.Offset);
  if (status != ZIP_OK) return status;
  ZipLocalHeader local;
  if (ZIP_ReadLocalHeader(a.file, part.Offset, h.Fixed, &local) != ZipLocalState::kOk || !local.Whole)
    return Refuse(zip, u"ZIP_Meta64 (2744)", u"ERROR! Reading file LFH >" + zip + u"<",
                  u"the entry's local header cannot be read", ZIP_ERR_READ_FILE);

  // The flags of both headers: bit 11 for a name that is not plain ASCII;
  // for a plain one it stays only where the comment needs it.
  const int64_t commentAt = h.Offset + ZIP_CDH_SIZE + h.Fixed.FilenameLength() + h.Fixed.ExtraLength();
  const std::string_view comment = Bytes(a, commentAt, h.Fixed.CommentLength());
  const bool utf8 = !TextHasNameEscapes(newName) && CMSTR_NeedsUTF8(newName) == 1;
  const auto flagged = [&](uint16_t flags) {
    if (utf8) return static_cast<uint16_t>(flags | ZIP_FLAG_UTF8);
    if (HasNonAscii(comment)) return flags;
    return static_cast<uint16_t>(flags & ~ZIP_FLAG_UTF8);
  };
  // A Unicode Path field holds the old name, which readers that know it
  // would show: it goes.
  const std::string localExtra = WithoutUnicodePath(local.Extra);
  const std::string centralExtra = WithoutUnicodePath(h.Extra);

  LocalFileHeader lfh = local.Fixed;
  lfh.SetFlags(flagged(lfh.Flags()));
  lfh.SetFilenameLength(static_cast<uint16_t>(stored.size()));
  lfh.SetExtraLength(static_cast<uint16_t>(localExtra.size()));
  std::string newLocal(reinterpret_cast<const char*>(lfh.Raw), lfh.Size);
  newLocal += stored;
  newLocal += localExtra;
  const int64_t oldLocalSize =
      ZIP_LFH_SIZE + int64_t{local.Fixed.FilenameLength()} + local.Fixed.ExtraLength();

  CentralDirectoryHeader cdh = h.Fixed;
  cdh.SetFlags(flagged(cdh.Flags()));
  cdh.SetFilenameLength(static_cast<uint16_t>(stored.size()));
  cdh.SetExtraLength(static_cast<uint16_t>(centralExtra.size()));
  std::string newCentral(reinterpret_cast<const char*>(cdh.Raw), cdh.Size);
  newCentral += stored;
  newCentral += centralExtra;
  newCentral += comment;

  const int64_t delta = static_cast<int64_t>(newLocal.size()) - oldLocalSize;
  if (delta == 0 && static_cast<int64_t>(newCentral.size()) == h.Extent()) {
    // Both headers keep their lengths: one patch (see above).
    const std::string oldLocal =
        std::string(reinterpret_cast<const char*>(local.Fixed.Raw), local.Fixed.Size) + local.Name +
        local.Extra;
    if (newLocal == oldLocal && newCentral == Bytes(a, h.Offset, h.Extent())) return ZIP_OK;
    const std::vector<ZipPatch> patches = {{part.Offset, newLocal}, {h.Offset, newCentral}};
    if (ZIP_ApplyPatches(zip, a.file, patches) != ZIP_OK) {
      LogLazy(u"ZIP_Meta64 (2703)", 0, [&] { return u"ERROR! Writing file >" + zip + u"<"; });
      return ZIP_ERR_WRITE_FILE;
    }
    return ZIP_OK;
  }

  // The new directory: the renamed header, and every local offset behind the
  // renamed local header moved by the difference (in a ZIP64 field where the
  // header keeps it there, or gained where it passes 4 GiB). Worked from the
  // back, so that the positions in front stay where they were.
  const int64_t cdOffset = a.end.DirOffset();
  std::string directory = DirectoryOf(a);
  for (size_t j = a.headers.size(); j-- > 0;) {
    const Header x = a.headers[j];
    const auto at = static_cast<size_t>(x.Offset - cdOffset);
    if (x.Index == h.Index) {
      directory.replace(at, static_cast<size_t>(x.Extent()), newCentral);
      continue;
    }
    if (delta == 0 || x.Wide.Offset <= part.Offset) continue;
    std::string whole = directory.substr(at, static_cast<size_t>(x.Extent()));
    if (!ZipWideSetOffset(&whole, x.Wide.Offset + delta))
      return Refuse(zip, u"ZIP_Meta64 (2745)",
                    u"ERROR! No room for the ZIP64 offset in a header's extra field!",
                    u"a header's extra field has no room for its new offset", ZIP_ERR_ZIP64);
    directory.replace(at, static_cast<size_t>(x.Extent()), whole);
  }
  const auto size = static_cast<int64_t>(directory.size());
  PartFile newPart;
  if (!newPart.Make(zip, newLocal)) {
    ZIP_NoteFailure(u"the new local header cannot be set aside", zip);
    LogLazy(u"ZIP_Meta64 (2746)", 0,
            [&] { return u"ERROR! Writing the new local header aside failed >" + zip + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  ZipEdit edit;
  edit.At = part.Offset;
  edit.OldSize = oldLocalSize;
  edit.KeptEnd = cdOffset;
  edit.NewPartFile = newPart.path();
  edit.NewPartOffset = 0;
  edit.NewPartSize = static_cast<int64_t>(newLocal.size());
  edit.Tail = std::move(directory);
  edit.Tail += ClosingRecords(a, cdOffset + delta, size);
  if (ZIP_ApplyEdit(zip, a.file, edit) != ZIP_OK) {
    LogLazy(u"ZIP_Meta64 (2703)", 0, [&] { return u"ERROR! Writing file >" + zip + u"<"; });
    return ZIP_ERR_WRITE_FILE;
  }
  return ZIP_OK;
}
