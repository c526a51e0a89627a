// packer_zip: reading entries' data. The directory read into a list of
// entries, and an entry's data streamed through a bounded inflater (ISA-L or
// zlib, inflater.h) to a sink in blocks of 64 KiB (1 MiB for ZipEntryReader),
// its CRC-32 and sizes checked on the way, so that neither the size of an
// entry nor what its data inflates to decides how much memory a read takes:
// at most two 1 MiB buffers, the window of small entries and the inflater's
// state. Nothing here writes to an archive; every call holds the archive
// shared from its first read to its last.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/extra_fields.h"
#include "modules/packer_zip/inflater.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

constexpr int64_t kBlock = 65536;
// A large entry's compressed data is read in blocks of this size.
constexpr int64_t kInBlock = 1 << 20;
// Deflated entries of fewer compressed bytes are inflated with zlib.
constexpr int64_t kIsalFrom = 4096;
constexpr uint16_t kFlagEncrypted = 0x0001;
// Extra field bytes a local header is assumed to hold beyond its central
// header's name, for the first read of an entry (more costs one read more).
constexpr int64_t kExtraGuess = 64;

std::u16string Text(std::u16string_view text) { return std::u16string(text); }

// What ZIP_ReadEntries hands to _ZIP_ReadEndRecord: a log location, a status and a text for each
// way the end record can be refused. The disk and entry count texts go through f.Eocd, so that
// pointer must be set before either of them is built.
const ZipEndMessages kEndMessages = {
    3,
    {u"ZIP_ReadEntries (2501)", ZIP_ERR_READ_FILE,
     [](const ZipEndFacts& f) { return u"ERROR! Reading file >" + Text(f.ZipFile) + u"<"; }},
    {u"ZIP_ReadEntries (2502)", ZIP_ERR_INVALID,
     [](const ZipEndFacts& f) {
       return u"ERROR! Archive of 2 GiB or more is not supported! >" + Text(f.ZipFile) + u"< Size >" +
              Dec(f.Length) + u"<";
     }},
    {u"ZIP_ReadEntries (2503)", ZIP_ERR_INVALID,
     [](const ZipEndFacts& f) {
       return u"ERROR! No EndOfDirectory signature found >" + Text(f.ZipFile) + u"< - Not a zip file?";
     }},
    nullptr,
    {u"ZIP_ReadEntries (2504)", ZIP_ERR_READ_FILE,
     [](const ZipEndFacts& f) { return u"ERROR! Reading file EOCD >" + Text(f.ZipFile) + u"<"; }},
    {u"ZIP_ReadEntries (2505)", ZIP_ERR_MULTI_FILE,
     [](const ZipEndFacts& f) {
       return u"ERROR! Currently only ZIP archives with 1 disk are supported! NrOfDisk >" +
              Dec(f.Eocd->NrOfDisk()) + u"<";
     }},
    {u"ZIP_ReadEntries (2506)", ZIP_ERR_MULTI_FILE,
     [](const ZipEndFacts& f) {
       return u"ERROR! Number of entries does not match! NrOfEntries >" + Dec(f.Eocd->NrOfEntries()) +
              u"< NrOfTotalEntries >" + Dec(f.Eocd->NrOfTotalEntries()) + u"<";
     }},
    {u"ZIP_ReadEntries (2507)", ZIP_ERR_ZIP64,
     [](const ZipEndFacts&) { return Text(u"ERROR! ZIP64 File detected - is not supported!"); }},
};

// Bytes of the archive read ahead for a run of small entries, so that
// reading many of them costs one read per window instead of one per entry.
struct ReadWindow {
  static constexpr int64_t kSize = 4 * kBlock;
  std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(kSize);
  int64_t at = 0;
  int64_t length = 0;  // 0: nothing read yet
};

// What the reads of the entries of one opening share: the archive, the
// window of small entries, the buffers and the inflater, made once and
// kept from one entry to the next.
struct ReadContext {
  ReadContext(FileHandle f, int64_t outLimit, bool windowed)
      : file(f), outBlock(outLimit), window(windowed ? std::make_unique<ReadWindow>() : nullptr) {}

  // Room for `n` bytes in `buffer` (of `size`), kept when it has it.
  static uint8_t* Room(std::unique_ptr<uint8_t[]>& buffer, int64_t& size, int64_t n) {
    if (size < n) {
      buffer.reset();
      buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
      size = n;
    }
    return buffer.get();
  }

  // An inflater ready for a new stream of `compressed` bytes: of the
  // backend in use, but zlib for a short stream even where ISA-L is, since
  // igzip's start on each stream costs more than it gains on a few KiB
  // (an archive of many small entries is tested faster on zlib).
  ZipInflater* Inflater(int64_t compressed) {
    const ZipInflateBackend want =
        compressed < kIsalFrom ? ZipInflateBackend::kZlib : ZIP_InflateBackend();
    std::unique_ptr<ZipInflater>& slot = want == ZipInflateBackend::kIsal ? isal : zlib;
    if (slot && slot->Reset()) return slot.get();
    slot = ZipInflater::Make(want);
    return slot.get();
  }

  FileHandle file;
  int64_t outBlock;  // the largest block handed to a sink
  std::unique_ptr<ReadWindow> window;
  std::unique_ptr<uint8_t[]> in;
  int64_t inSize = 0;
  std::unique_ptr<uint8_t[]> out;
  int64_t outSize = 0;
  std::unique_ptr<ZipInflater> zlib;
  std::unique_ptr<ZipInflater> isal;
};

// The read of one entry: its data in blocks to the sink, counted and summed.
class EntryReader {
 public:
  EntryReader(ReadContext& context, const ZipEntry& entry, const ZipDataSink* sink, std::u16string* reason,
              std::string* localExtra = nullptr)
      : c_(context), entry_(entry), sink_(sink), reason_(reason), localExtra_(localExtra) {}

  int32_t Run() {
    if (entry_.Flags & kFlagEncrypted) return Bad(ZIP_ERR_WRONG_PARAMETER, u"encrypted entry, not supported");
    if (entry_.Method != 0 && entry_.Method != 8) {
      return Bad(ZIP_ERR_WRONG_PARAMETER, u"compression method " + Dec(entry_.Method) + u" is not supported");
    }
    // One read for the local header and, for a small entry, its data too:
    // an archive of many small entries is read with one call per window of
    // entries. The read stops at the directory (and at kBlock), where the
    // data must end. Later blocks of a large entry are read kInBlock at a time.
    in_ = ReadContext::Room(c_.in, c_.inSize, std::clamp<int64_t>(entry_.ComprSize, kBlock, kInBlock));
    const int64_t guess = ZIP_LFH_SIZE + static_cast<int64_t>(entry_.NameBytes.size()) + kExtraGuess +
                          std::clamp<int64_t>(entry_.ComprSize, 0, kBlock);
    const int64_t ahead =
        std::max<int64_t>(ZIP_LFH_SIZE, std::min({kBlock, guess, entry_.DirectoryOffset - entry_.LFHOffset}));
    headLength_ = ReadHead(ahead);
    LocalFileHeader lfh;
    if (headLength_ < static_cast<int64_t>(lfh.Size))
      return Bad(ZIP_ERR_READ_FILE, u"its local header cannot be read");
    std::memcpy(lfh.Raw, in_, lfh.Size);
    if (lfh.Signature() != ZIP_SIG_LFH)
      return Bad(ZIP_ERR_SIGNATURE, u"no local header where the directory says");
    const int64_t dataAt = entry_.LFHOffset + ZIP_LFH_SIZE + lfh.FilenameLength() + lfh.ExtraLength();
    if (localExtra_ && !ReadLocalExtra(lfh)) return Bad(ZIP_ERR_READ_FILE, u"its local extra field cannot be read");
    if (dataAt + entry_.ComprSize > entry_.DirectoryOffset)
      return Bad(ZIP_ERR_INVALID, u"its data runs into the directory");
    if (entry_.Method == 0 && entry_.ComprSize != entry_.UncomprSize) {
      return Bad(ZIP_ERR_INVALID, u"stored entry whose sizes differ (" + Dec(entry_.ComprSize) + u" and " +
                                      Dec(entry_.UncomprSize) + u" bytes)");
    }
    const int32_t status = entry_.Method == 0 ? Copy(dataAt) : Inflate(dataAt);
    if (status != ZIP_OK) return status;
    if (produced_ != entry_.UncomprSize) {
      return Bad(ZIP_ERR_INVALID, u"size " + Dec(produced_) + u" instead of " + Dec(entry_.UncomprSize));
    }
    if (crc_ != entry_.CRC32) {
      return Bad(ZIP_ERR_INVALID,
                 u"bad CRC-32 " + TextHex(crc_, 8) + u" (the headers say " + TextHex(entry_.CRC32, 8) + u")");
    }
    return ZIP_OK;
  }

 private:
  // Logs the reason before moving it to the caller, as the move may leave the text empty. Handing
  // the status back lets each check fail in a single return.
  int32_t Bad(int32_t status, std::u16string why) {
    LogLazy(u"ZIP_ReadEntryData (2511)", [&] { return u"ERROR! Entry >" + entry_.Filename + u"< " + why; });
    if (reason_) *reason_ = std::move(why);
    return status;
  }

  // The local header's extra field, from the bytes read with the header
  // when it lies within them.
  bool ReadLocalExtra(const LocalFileHeader& lfh) {
    const int64_t from = ZIP_LFH_SIZE + lfh.FilenameLength();
    const int64_t length = lfh.ExtraLength();
    if (from + length <= headLength_) {
      localExtra_->assign(reinterpret_cast<const char*>(in_) + from, static_cast<size_t>(length));
      return true;
    }
    localExtra_->resize(static_cast<size_t>(length));
    return FileReadAt(c_.file, entry_.LFHOffset + from, localExtra_->data(), length) == length;
  }

  // Hands a block to the sink; false when the sink stops the read.
  bool Deliver(const uint8_t* data, int64_t n) {
    crc_ = ZIP_Crc32(crc_, data, static_cast<size_t>(n));
    produced_ += n;
    return !sink_ || !*sink_ || (*sink_)(data, static_cast<size_t>(n));
  }

  // The first `ahead` bytes at the local header into in_ (fewer at the end
  // of the file). A small entry is served from the window, which is read
  // anew from this entry on when it does not hold them; the window never
  // reaches past the directory, where the entries' bytes end.
  int64_t ReadHead(int64_t ahead) {
    const int64_t at = entry_.LFHOffset;
    if (!c_.window || ahead >= kBlock || entry_.DirectoryOffset - at <= ahead)
      return std::max<int64_t>(FileReadAt(c_.file, at, in_, ahead), 0);
    ReadWindow& w = *c_.window;
    if (w.length == 0 || at < w.at || at + ahead > w.at + w.length) {
      const int64_t want = std::min(ReadWindow::kSize, entry_.DirectoryOffset - at);
      w.at = at;
      w.length = std::max<int64_t>(FileReadAt(c_.file, at, w.bytes.get(), want), 0);
    }
    const int64_t n = std::clamp<int64_t>(w.at + w.length - at, 0, ahead);
    std::memcpy(in_, w.bytes.get() + (at - w.at), static_cast<size_t>(n));
    return n;
  }

  // A block of the entry into in_; from the bytes read with the local header
  // when it lies within them (moved down, never read twice).
  bool ReadBlock(int64_t at, int64_t n) {
    const int64_t from = at - entry_.LFHOffset;
    if (headLength_ > 0 && from >= 0 && from + n <= headLength_) {
      std::memmove(in_, in_ + from, static_cast<size_t>(n));
      headLength_ = 0;  // in_ is overwritten now
      return true;
    }
    headLength_ = 0;
    return FileReadAt(c_.file, at, in_, n) == n;
  }

  // The next block's length: what is left, at most kInBlock, and at first
  // no more than what the header read already holds, so that a small
  // entry's data is never read a second time.
  int64_t NextBlock(int64_t at, int64_t left) const {
    const int64_t held = headLength_ - (at - entry_.LFHOffset);
    if (headLength_ > 0 && held > 0 && held < left) return held;
    return std::min(kInBlock, left);
  }

  int32_t Copy(int64_t dataAt) {
    for (int64_t done = 0; done < entry_.ComprSize;) {
      const int64_t n = std::min(NextBlock(dataAt + done, entry_.ComprSize - done), c_.outBlock);
      if (!ReadBlock(dataAt + done, n)) return Bad(ZIP_ERR_READ_FILE, u"its data ends early");
      if (!Deliver(in_, n)) return Bad(ZIP_ERR_WRITE_FILE, u"the output took no more data");
      done += n;
    }
    return ZIP_OK;
  }

  int32_t Inflate(int64_t dataAt) {
    ZipInflater* inflater = c_.Inflater(entry_.ComprSize);
    if (inflater == nullptr) return Bad(ZIP_ERR_ALLOC_MEM, u"no memory for inflating");
    const int64_t room = std::clamp<int64_t>(entry_.UncomprSize, kBlock, c_.outBlock);
    uint8_t* out = ReadContext::Room(c_.out, c_.outSize, room);
    int64_t fed = 0;
    for (;;) {
      if (inflater->Unused() == 0 && fed < entry_.ComprSize) {
        const int64_t n = NextBlock(dataAt + fed, entry_.ComprSize - fed);
        if (!ReadBlock(dataAt + fed, n)) return Bad(ZIP_ERR_READ_FILE, u"its data ends early");
        fed += n;
        inflater->Feed(in_, static_cast<size_t>(n));
      }
      const size_t before = inflater->Unused();
      size_t made = 0;
      const ZipInflater::Result r = inflater->Inflate(out, static_cast<size_t>(room), &made);
      if (r == ZipInflater::kDamaged) {
        return Bad(ZIP_ERR_INFLATE_ERROR,
                   u"its deflated data is damaged (" + ZLIB_GetStatusText(inflater->DamageCode()) + u")");
      }
      const int64_t n = static_cast<int64_t>(made);
      // More than the headers promise is refused before it reaches the output.
      if (produced_ + n > entry_.UncomprSize) {
        return Bad(ZIP_ERR_INVALID,
                   u"it inflates to more than its size of " + Dec(entry_.UncomprSize) + u" bytes");
      }
      if (n > 0 && !Deliver(out, n)) return Bad(ZIP_ERR_WRITE_FILE, u"the output took no more data");
      if (r == ZipInflater::kEnd) break;
      // A call that took nothing and gave nothing, with all input fed, is
      // the end of the data before the end of the stream. (With input left,
      // neither backend stalls; were one to, the data counts as damaged
      // rather than the read going round for ever.)
      if (n == 0 && inflater->Unused() == before) {
        if (fed == entry_.ComprSize) return Bad(ZIP_ERR_INFLATE_ERROR, u"its deflated data ends early");
        return Bad(ZIP_ERR_INFLATE_ERROR,
                   u"its deflated data is damaged (" + ZLIB_GetStatusText(Z_DATA_ERROR) + u")");
      }
    }
    if (inflater->Unused() != 0 || fed != entry_.ComprSize)
      return Bad(ZIP_ERR_INVALID, u"its deflated data ends before its compressed size");
    return ZIP_OK;
  }

  ReadContext& c_;
  const ZipEntry& entry_;
  const ZipDataSink* sink_;
  std::u16string* reason_;
  uint8_t* in_ = nullptr;
  std::string* localExtra_;
  int64_t headLength_ = 0;  // bytes of in_ read at the local header, still unused
  int64_t produced_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

// Only the value 1 compares exactly; every other value compares the lower-cased names.
bool ZIP_NamesEqual(std::u16string_view a, std::u16string_view b, int32_t CaseSensitive) {
  if (CaseSensitive == 1) return a == b;
  return TextToLower(a) == TextToLower(b);
}

bool ZIP_NameEscapedBytes(std::u16string_view name, std::string* bytes) {
  if (!TextHasNameEscapes(name)) return false;
  *bytes = TextToNameBytes(name);
  return true;
}

bool ZIP_NameMatches(std::string_view bytes, std::u16string_view decoded, std::u16string_view wanted,
                      int32_t CaseSensitive) {
  std::string asked;
  if (!ZIP_NameEscapedBytes(wanted, &asked)) return ZIP_NamesEqual(decoded, wanted, CaseSensitive);
  bytes = bytes.substr(0, bytes.find('\0'));  // where the decoding stops too
  if (CaseSensitive == 1) return bytes == asked;
  return ZIP_NamesEqual(TextFromNameBytes(bytes), TextFromNameBytes(asked), CaseSensitive);
}

bool ZIP_EntryNameMatches(const ZipEntry& Entry, std::u16string_view Wanted, int32_t CaseSensitive) {
  return ZIP_NameMatches(Entry.NameBytes, Entry.Filename, Wanted, CaseSensitive);
}

std::u16string ZIP_EntryKey(const ZipEntry& Entry) {
  std::u16string key = TextFromNameBytes(Entry.NameBytes);
  return TextHasNameEscapes(key) ? key : Entry.Filename;
}

namespace {

// The directory's walk of ZIP_ReadEntries and ZIP_ForEachEntry. Expect
// learns first how many entries the directory may hold at most (the end
// record's count, bounded by what the directory's size can hold).
int32_t WalkEntries(std::u16string_view ZipFile, const std::function<int32_t(int64_t)>& Expect,
                    const ZipEntryVisitor& Visit) {
  const std::u16string zip(ZipFile);
  ZipHold hold;
  const int32_t held = hold.Take(zip, false);
  if (held != ZIP_OK) return held;
  ScopedFile file(FileOpenRead(zip, kZipShareArchive));
  if (!FileIsOpen(file.get())) {
    LogLazy(u"ZIP_ReadEntries (2501)", [&] { return u"ERROR! Reading file >" + zip + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  ZipEndRecord end;
  int32_t status = ZIP_ReadEndRecord64(file.get(), zip, kEndMessages, &end);
  if (status != ZIP_OK) return status;
  if (end.EntryCount() == 0) return ZIP_OK;
  const bool wideArchive = end.Zip64 || end.Length > ZIP_MAX_ARCHIVE_SIZE;
  ZipDirectory dir;
  status = dir.Read(file.get(), end, false);
  if (status != ZIP_OK) {
    LogLazy(u"ZIP_ReadEntries (2508)", [&] { return u"ERROR! Reading file CDH >" + zip + u"<"; });
    return status;
  }
  if (Expect) {
    status = Expect(std::min(end.EntryCount(), end.DirSize() / ZIP_CDH_SIZE + 1));
    if (status != ZIP_OK) return status;
  }
  ZipDirCursor cursor(dir, end);
  ZipDirEntry raw;
  ZipEntry e;  // one for the whole walk, each entry written over the last
  int32_t number = 0;
  do {
    const ZipHeaderState state = cursor.Read(&raw);
    if (state != ZipHeaderState::kOk) {
      LogLazy(u"ZIP_ReadEntries (2509)", [&] {
        return u"ERROR! Wrong signature detected! (CDH) >" + _ZIP_HexText(cursor.Position()) + u"<";
      });
      return state == ZipHeaderState::kCut ? ZIP_ERR_READ_FILE : ZIP_ERR_SIGNATURE;
    }
    const CentralDirectoryHeader& h = raw.Fixed;
    ZipWideValues wide;
    if (!ZIP_WideCentral(h, raw.Extra, &wide)) {
      Log(u"ZIP_ReadEntries (2510)",
          u"ERROR! ZIP64 sizes or offset marked, but no ZIP64 extra field holds them!");
      return ZIP_ERR_ZIP64;
    }
    e.EntryNumber = ++number;
    e.Filename = ZIP_DirEntryName(raw, &status);
    if (status != ZIP_OK) return status;
    e.NameBytes.assign(raw.Name.substr(0, raw.Name.find('\0')));
    e.CDHOffset = raw.Offset;
    e.LFHOffset = wide.Offset;
    e.DirectoryOffset = end.DirOffset();
    e.Method = h.Method();
    e.Flags = h.Flags();
    e.VersionMadeBy = h.VersionMadeBy();
    e.ExternalAttributes = h.ExternalAttributes();
    e.CRC32 = h.CRC32();
    e.ComprSize = wide.Compr;
    e.UncomprSize = wide.Uncompr;
    e.FileDateTime = _ZIP_DosDateTimeToDate(h.ModDate(), h.ModTime());
    e.UnixTime = 0;
    e.HasUnixTime = ZIP_ExtraFieldModTime(raw.Extra, &e.UnixTime);
    e.Wide = wideArchive || wide.UncomprAt >= 0 || wide.ComprAt >= 0 || wide.OffsetAt >= 0;
    status = Visit(e);
    if (status != ZIP_OK) return status;
  } while (cursor.Next(raw));
  return ZIP_OK;
}

}  // namespace

int32_t ZIP_ReadEntries(std::u16string_view ZipFile, std::vector<ZipEntry>* Entries) {
  if (Entries == nullptr) return ZIP_ERR_WRONG_PARAMETER;
  Entries->clear();
  // The list is made at its size once: grown by doubling, a list of many
  // entries would hold twice its room at the moment it moves.
  const auto expect = [&](int64_t most) {
    try {
      Entries->reserve(static_cast<size_t>(most));
    } catch (const std::exception&) {
      Log(u"ZIP_ReadEntries (2512)", u"ERROR! Couldn't add list element!");
      return ZIP_ERR_ADDELEMENT;
    }
    return ZIP_OK;
  };
  const auto keep = [&](const ZipEntry& e) {
    try {
      Entries->push_back(e);
    } catch (const std::exception&) {
      Log(u"ZIP_ReadEntries (2512)", u"ERROR! Couldn't add list element!");
      return ZIP_ERR_ADDELEMENT;
    }
    return ZIP_OK;
  };
  return WalkEntries(ZipFile, expect, keep);
}

int32_t ZIP_ForEachEntry(std::u16string_view ZipFile, const ZipEntryVisitor& Visit) {
  if (!Visit) return ZIP_ERR_WRONG_PARAMETER;
  return WalkEntries(ZipFile, nullptr, Visit);
}

int32_t ZIP_ReadEntryData(std::u16string_view ZipFile, const ZipEntry& Entry, const ZipDataSink& Sink,
                          std::u16string* Reason, std::string* LocalExtra) {
  const std::u16string zip(ZipFile);
  if (Reason) Reason->clear();
  ZipHold hold;
  const int32_t held = hold.Take(zip, false);
  if (held != ZIP_OK) return held;
  ScopedFile file(FileOpenRead(zip, kZipShareArchive));
  if (!FileIsOpen(file.get())) {
    LogLazy(u"ZIP_ReadEntryData (2513)", [&] { return u"ERROR! Reading file >" + zip + u"<"; });
    if (Reason) *Reason = u"the archive cannot be opened";
    return ZIP_ERR_READ_FILE;
  }
  if (LocalExtra) LocalExtra->clear();
  ReadContext context(file.get(), kBlock, false);
  return EntryReader(context, Entry, &Sink, Reason, LocalExtra).Run();
}

int32_t ZIP_VerifyEntry(std::u16string_view ZipFile, const ZipEntry& Entry, std::u16string* Reason) {
  // The empty sink discards the data, yet each block is still inflated, counted and summed, so
  // this costs a full read of the entry.
  return ZIP_ReadEntryData(ZipFile, Entry, ZipDataSink(), Reason);
}

int32_t ZIP_VerifyEntries(std::u16string_view ZipFile, const std::vector<const ZipEntry*>& Entries,
                          const ZipVerifyReport& Report) {
  // One hold and one open for all: a test of an archive of many small
  // entries otherwise spends most of its time opening and locking the
  // archive again for every entry.
  ZipEntryReader reader;
  const int32_t opened = reader.Open(ZipFile);
  if (opened != ZIP_OK) return opened;
  for (const ZipEntry* e : Entries) {
    std::u16string why;
    ZIP_ClearLastFailure();
    const int32_t status = reader.Read(*e, ZipDataSink(), &why);
    if (Report) Report(*e, status, why);
  }
  return ZIP_OK;
}

struct ZipEntryReader::State {
  ZipHold hold;
  ScopedFile file;
  std::unique_ptr<ReadContext> context;
};

ZipEntryReader::ZipEntryReader() = default;
ZipEntryReader::~ZipEntryReader() = default;

int32_t ZipEntryReader::Open(std::u16string_view ZipFile) {
  const std::u16string zip(ZipFile);
  state_.reset();
  auto state = std::make_unique<State>();
  const int32_t held = state->hold.Take(zip, false);
  if (held != ZIP_OK) return held;
  state->file = ScopedFile(FileOpenRead(zip, kZipShareArchive));
  if (!FileIsOpen(state->file.get())) {
    LogLazy(u"ZIP_ReadEntryData (2513)", [&] { return u"ERROR! Reading file >" + zip + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  state->context = std::make_unique<ReadContext>(state->file.get(), ZIP_READER_BLOCK, true);
  state_ = std::move(state);
  return ZIP_OK;
}

int32_t ZipEntryReader::Read(const ZipEntry& Entry, const ZipDataSink& Sink, std::u16string* Reason,
                             std::string* LocalExtra) {
  if (Reason) Reason->clear();
  if (LocalExtra) LocalExtra->clear();
  if (!state_) {
    if (Reason) *Reason = u"the archive cannot be opened";
    return ZIP_ERR_READ_FILE;
  }
  return EntryReader(*state_->context, Entry, &Sink, Reason, LocalExtra).Run();
}
