// packer_zip: reading entries' data. The directory read into a list of
// entries, and an entry's data streamed through zlib's inflate to a sink in
// blocks of 64 KiB, its CRC-32 and sizes checked on the way, so that neither
// the size of an entry nor what its data inflates to decides how much memory
// a read takes. Nothing here writes to an archive; every call holds the
// archive shared from its first read to its last.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/extra_fields.h"
#include "modules/packer_zip/zip_edit.h"
#include "modules/packer_zip/zip_internal.h"
#include "platform/files.h"
#include "platform/text.h"

using namespace packer_zip_internal;

namespace {

constexpr int64_t kBlock = 65536;
constexpr uint16_t kFlagEncrypted = 0x0001;
// Extra field bytes a local header is assumed to hold beyond its central
// header's name, for the first read of an entry (more costs one read more).
constexpr int64_t kExtraGuess = 64;

std::u16string Text(std::u16string_view text) { return std::u16string(text); }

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

// Owns a raw inflate stream (no zlib header, as in ZIP entries).
class Inflater {
 public:
  Inflater() = default;
  ~Inflater() {
    if (live_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool Init() {
    live_ = inflateInit2(&stream_, -15) == Z_OK;
    return live_;
  }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool live_ = false;
};

// Bytes of the archive read ahead for a run of small entries, so that
// checking many of them costs one read per window instead of one per entry.
struct ReadWindow {
  static constexpr int64_t kSize = 4 * kBlock;
  std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(kSize);
  int64_t at = 0;
  int64_t length = 0;  // 0: nothing read yet
};

// The read of one entry: its data in blocks to the sink, counted and summed.
class EntryReader {
 public:
  EntryReader(FileHandle file, const ZipEntry& entry, const ZipDataSink* sink, std::u16string* reason,
              ReadWindow* window = nullptr, std::string* localExtra = nullptr)
      : file_(file), entry_(entry), sink_(sink), reason_(reason), window_(window), localExtra_(localExtra) {}

  int32_t Run() {
    if (entry_.Flags & kFlagEncrypted) return Bad(ZIP_ERR_WRONG_PARAMETER, u"encrypted entry, not supported");
    if (entry_.Method != 0 && entry_.Method != 8) {
      return Bad(ZIP_ERR_WRONG_PARAMETER, u"compression method " + Dec(entry_.Method) + u" is not supported");
    }
    // One read for the local header and, for a small entry, its data too:
    // an archive of many small entries is read with one call per entry. The
    // read stops at the directory (and at kBlock), where the data must end.
    in_ = std::make_unique_for_overwrite<uint8_t[]>(kBlock);
    const int64_t guess = ZIP_LFH_SIZE + static_cast<int64_t>(entry_.NameBytes.size()) + kExtraGuess +
                          std::clamp<int64_t>(entry_.ComprSize, 0, kBlock);
    const int64_t ahead =
        std::max<int64_t>(ZIP_LFH_SIZE, std::min({kBlock, guess, entry_.DirectoryOffset - entry_.LFHOffset}));
    headLength_ = ReadHead(ahead);
    LocalFileHeader lfh;
    if (headLength_ < static_cast<int64_t>(lfh.Size))
      return Bad(ZIP_ERR_READ_FILE, u"its local header cannot be read");
    std::memcpy(lfh.Raw, in_.get(), lfh.Size);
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
      localExtra_->assign(reinterpret_cast<const char*>(in_.get()) + from, static_cast<size_t>(length));
      return true;
    }
    localExtra_->resize(static_cast<size_t>(length));
    return FileReadAt(file_, entry_.LFHOffset + from, localExtra_->data(), length) == length;
  }

  // Hands a block to the sink; false when the sink stops the read.
  bool Deliver(const uint8_t* data, int64_t n) {
    crc_ = static_cast<uint32_t>(crc32(crc_, data, static_cast<uInt>(n)));
    produced_ += n;
    return !sink_ || !*sink_ || (*sink_)(data, static_cast<size_t>(n));
  }

  // The first `ahead` bytes at the local header into in_ (fewer at the end
  // of the file). A small entry is served from the window, which is read
  // anew from this entry on when it does not hold them; the window never
  // reaches past the directory, where the entries' bytes end.
  int64_t ReadHead(int64_t ahead) {
    const int64_t at = entry_.LFHOffset;
    if (window_ == nullptr || ahead >= kBlock || entry_.DirectoryOffset - at <= ahead)
      return std::max<int64_t>(FileReadAt(file_, at, in_.get(), ahead), 0);
    ReadWindow& w = *window_;
    if (w.length == 0 || at < w.at || at + ahead > w.at + w.length) {
      const int64_t want = std::min(ReadWindow::kSize, entry_.DirectoryOffset - at);
      w.at = at;
      w.length = std::max<int64_t>(FileReadAt(file_, at, w.bytes.get(), want), 0);
    }
    const int64_t n = std::clamp<int64_t>(w.at + w.length - at, 0, ahead);
    std::memcpy(in_.get(), w.bytes.get() + (at - w.at), static_cast<size_t>(n));
    return n;
  }

  // A block of the entry into in_; from the bytes read with the local header
  // when it lies within them (moved down, never read twice).
  bool ReadBlock(int64_t at, int64_t n) {
    const int64_t from = at - entry_.LFHOffset;
    if (headLength_ > 0 && from >= 0 && from + n <= headLength_) {
      std::memmove(in_.get(), in_.get() + from, static_cast<size_t>(n));
      headLength_ = 0;  // in_ is overwritten now
      return true;
    }
    headLength_ = 0;
    return FileReadAt(file_, at, in_.get(), n) == n;
  }

  int32_t Copy(int64_t dataAt) {
    for (int64_t done = 0; done < entry_.ComprSize;) {
      const int64_t n = std::min(kBlock, entry_.ComprSize - done);
      if (!ReadBlock(dataAt + done, n)) return Bad(ZIP_ERR_READ_FILE, u"its data ends early");
      if (!Deliver(in_.get(), n)) return Bad(ZIP_ERR_WRITE_FILE, u"the output took no more data");
      done += n;
    }
    return ZIP_OK;
  }

  int32_t Inflate(int64_t dataAt) {
    Inflater inflater;
    if (!inflater.Init()) return Bad(ZIP_ERR_ALLOC_MEM, u"no memory for inflating");
    z_stream& z = inflater.stream();
    auto out = std::make_unique_for_overwrite<uint8_t[]>(kBlock);
    int64_t fed = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0) {
        if (fed == entry_.ComprSize) return Bad(ZIP_ERR_INFLATE_ERROR, u"its deflated data ends early");
        const int64_t n = std::min(kBlock, entry_.ComprSize - fed);
        if (!ReadBlock(dataAt + fed, n)) return Bad(ZIP_ERR_READ_FILE, u"its data ends early");
        fed += n;
        z.next_in = in_.get();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = out.get();
      z.avail_out = static_cast<uInt>(kBlock);
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return Bad(ZIP_ERR_INFLATE_ERROR, u"its deflated data is damaged (" + ZLIB_GetStatusText(rc) + u")");
      const int64_t n = kBlock - z.avail_out;
      // More than the headers promise is refused before it reaches the output.
      if (produced_ + n > entry_.UncomprSize) {
        return Bad(ZIP_ERR_INVALID,
                   u"it inflates to more than its size of " + Dec(entry_.UncomprSize) + u" bytes");
      }
      if (n > 0 && !Deliver(out.get(), n)) return Bad(ZIP_ERR_WRITE_FILE, u"the output took no more data");
    }
    if (z.avail_in != 0 || fed != entry_.ComprSize)
      return Bad(ZIP_ERR_INVALID, u"its deflated data ends before its compressed size");
    return ZIP_OK;
  }

  FileHandle file_;
  const ZipEntry& entry_;
  const ZipDataSink* sink_;
  std::u16string* reason_;
  std::unique_ptr<uint8_t[]> in_;
  ReadWindow* window_;
  std::string* localExtra_;
  int64_t headLength_ = 0;  // bytes of in_ read at the local header, still unused
  int64_t produced_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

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

int32_t ZIP_ReadEntries(std::u16string_view ZipFile, std::vector<ZipEntry>* Entries) {
  const std::u16string zip(ZipFile);
  if (Entries == nullptr) return ZIP_ERR_WRONG_PARAMETER;
  Entries->clear();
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
  ZipDirCursor cursor(dir, end);
  ZipDirEntry raw;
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
    ZipEntry e;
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
    e.HasUnixTime = ZIP_ExtraFieldModTime(raw.Extra, &e.UnixTime);
    e.Wide = wideArchive || wide.UncomprAt >= 0 || wide.ComprAt >= 0 || wide.OffsetAt >= 0;
    try {
      Entries->push_back(std::move(e));
    } catch (const std::exception&) {
      Log(u"ZIP_ReadEntries (2512)", u"ERROR! Couldn't add list element!");
      return ZIP_ERR_ADDELEMENT;
    }
  } while (cursor.Next(raw));
  return ZIP_OK;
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
  return EntryReader(file.get(), Entry, &Sink, Reason, nullptr, LocalExtra).Run();
}

int32_t ZIP_VerifyEntry(std::u16string_view ZipFile, const ZipEntry& Entry, std::u16string* Reason) {
  return ZIP_ReadEntryData(ZipFile, Entry, ZipDataSink(), Reason);
}

int32_t ZIP_VerifyEntries(std::u16string_view ZipFile, const std::vector<const ZipEntry*>& Entries,
                          const ZipVerifyReport& Report) {
  // One hold and one open for all: a test of an archive of many small
  // entries otherwise spends most of its time opening and locking the
  // archive again for every entry.
  const std::u16string zip(ZipFile);
  ZipHold hold;
  const int32_t held = hold.Take(zip, false);
  if (held != ZIP_OK) return held;
  ScopedFile file(FileOpenRead(zip, kZipShareArchive));
  if (!FileIsOpen(file.get())) {
    LogLazy(u"ZIP_ReadEntryData (2513)", [&] { return u"ERROR! Reading file >" + zip + u"<"; });
    return ZIP_ERR_READ_FILE;
  }
  ReadWindow window;
  for (const ZipEntry* e : Entries) {
    std::u16string why;
    ZIP_ClearLastFailure();
    const int32_t status = EntryReader(file.get(), *e, nullptr, &why, &window).Run();
    if (Report) Report(*e, status, why);
  }
  return ZIP_OK;
}
