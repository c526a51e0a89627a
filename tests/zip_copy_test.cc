// Entry copy between archives (the engine's mode 5): appends and replacements
// across the corpus's writers, measured against an independent view of both
// archives and given to the outside readers.
#include <fstream>
#include <string>

#include "modules/packer_zip/packer_zip.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

std::u16string Win(const std::string& posix) { return PathFromPosix(posix); }

// Mode 4 on the source, then mode 5 on the target, as an addition does.
int32_t CopyEntry(const std::string& target, const std::string& source, const std::u16string& entry,
                  const std::u16string& replaceName, FileHandle pre = kNoFile) {
  // Both calls share this record: the first fills it from the source's directory, the second reads
  // it to find the entry's bytes.
  MoveEntryData src;
  ZipModeArgs lookup;
  lookup.EntryData = &src;
  // The source is opened by path here, so a caller's handle in `pre` goes to the second call and
  // stands for the target alone.
  const int32_t found = _ZIP_Common(Win(source), PKZIP_Mode_GetMoveEntryData, entry, 0, lookup, kNoFile);
  // A failed lookup returns here, before the target is touched. Its status reaches the caller the
  // same way as one from the copy itself.
  if (found != ZIP_OK) return found;
  ZipModeArgs copy;
  copy.EntryData = &src;
  copy.ReplaceFilename = &replaceName;
  // The third argument, which carried the entry name in the lookup, now carries the path of the
  // source archive.
  return _ZIP_Common(Win(target), PKZIP_Mode_CopyEntry_File2File, Win(source), 0, copy, pre);
}

std::u16string Lower(const std::u16string& s) { return TextToLower(s); }

// CheckCopy reads the label, the index and the replace name, and takes both paths as separate
// arguments. Tests that build their own archives therefore leave `target`, and sometimes `source`,
// as "".
struct CopyCase {
  const char* label;
  const char* target;
  const char* source;
  size_t sourceEntry;           // index in the source's directory
  const char16_t* replaceName;  // nullptr: the source entry's own name
};

// Copies and checks sizes, end record, every header and local part, the new
// entry's content and the outside readers.
void CheckCopy(const CopyCase& c, const std::string& target, const std::string& source,
               FileHandle pre = kNoFile) {
  SCOPED_TRACE(c.label);
  // Everything about the old state has to be read before the copy, because the target is edited in
  // place and its earlier layout is gone afterwards.
  const std::string before = ts::ReadFile(target);
  const auto parts = zt::Parts(before);
  const auto central = ts::ParseCentralDirectory(before);
  const zt::EndRecord end = zt::ReadEnd(before);
  const std::string srcBytes = ts::ReadFile(source);
  const auto srcParts = zt::Parts(srcBytes);
  const auto srcCentral = ts::ParseCentralDirectory(srcBytes);
  ASSERT_LT(c.sourceEntry, srcParts.size());
  const zt::Part& src = srcParts[c.sourceEntry];
  const int64_t srcCdh = srcCentral[c.sourceEntry].cdhSize;
  const std::u16string srcName = zt::ModuleName(src.name, srcCentral[c.sourceEntry].flags);
  // Without a name in the case, the source entry's own name decides whether this is an append or a
  // replacement. The branch below follows the archive's contents, not the wording of the label.
  const std::u16string replaceName = c.replaceName ? c.replaceName : srcName;
  const zt::ReaderVerdicts targetVerdicts = zt::OutsideReaders(target);
  const zt::ReaderVerdicts sourceVerdicts = zt::OutsideReaders(source);
  // A reader can be held to the result only if it accepted both inputs. If bsdtar rejects the
  // source as a stream, for instance, its flag drops to false here and the copied entry is not
  // blamed for it.
  zt::ReaderVerdicts both = targetVerdicts;
  both.ziptool &= sourceVerdicts.ziptool;
  both.sevenZip &= sourceVerdicts.sevenZip;
  both.bsdtarStream &= sourceVerdicts.bsdtarStream;
  // An unchanged inode shows that the archive was not written to a new file and renamed over the
  // old one.
  const uint64_t inode = zt::Inode(target);

  // The entry replaced is the first whose name equals without regard to case.
  int victim = -1;
  // The loop stops at the first match, so with duplicate names the later ones must survive
  // unchanged. -1 means no match, and the copy is then expected to append.
  for (size_t i = 0; i < central.size() && victim < 0; ++i)
    if (Lower(zt::ModuleName(central[i].name, central[i].flags)) == Lower(replaceName))
      victim = static_cast<int>(i);

  ASSERT_EQ(ZIP_OK, CopyEntry(target, source, srcName, replaceName, pre));

  const std::string after = ts::ReadFile(target);
  EXPECT_EQ(inode, zt::Inode(target)) << "edited in place";
  const zt::EndRecord now = zt::ReadEnd(after);
  const auto left = zt::Parts(after);
  EXPECT_EQ(end.comment, now.comment);
  if (victim < 0) {
    // An append adds one local part and one central header; the end record keeps its length. With
    // a 33-byte local part and a 49-byte header, a 104-byte archive grows to 186 bytes, and its
    // directory moves from offset 33 to 66.
    EXPECT_EQ(static_cast<int64_t>(before.size()) + src.localExtent + srcCdh,
              static_cast<int64_t>(after.size()));
    EXPECT_EQ(end.entries + 1, now.entries);
    EXPECT_EQ(end.totalEntries + 1, now.totalEntries);
    EXPECT_EQ(end.cdOffset + src.localExtent, now.cdOffset);
    EXPECT_EQ(end.cdSize + srcCdh, now.cdSize);
    ASSERT_EQ(parts.size() + 1, left.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(parts[i].name);
      // Old entries lie in front of the insertion point, so their bytes and offsets must both stay
      // as they were.
      EXPECT_TRUE(parts[i].local == left[i].local);
      EXPECT_TRUE(parts[i].centralNoOffset == left[i].centralNoOffset);
      EXPECT_EQ(parts[i].localOffset, left[i].localOffset);
    }
    EXPECT_TRUE(src.local == left.back().local) << "local part copied byte for byte";
    EXPECT_TRUE(src.centralNoOffset == left.back().centralNoOffset) << "central header copied";
    EXPECT_EQ(end.cdOffset, left.back().localOffset) << "placed where the directory began";
  } else {
    const zt::Part& old = parts[static_cast<size_t>(victim)];
    const int64_t oldCdh = central[static_cast<size_t>(victim)].cdhSize;
    // Signed on purpose: replacing an 88-byte local part by a 41-byte one gives -47, and
    // everything behind it moves 47 bytes towards the start.
    const int64_t delta = src.localExtent - old.localExtent;
    EXPECT_EQ(static_cast<int64_t>(before.size()) + delta + srcCdh - oldCdh,
              static_cast<int64_t>(after.size()));
    EXPECT_EQ(end.entries, now.entries);
    EXPECT_EQ(end.cdOffset + delta, now.cdOffset);
    // The directory changes size by the difference of the two central headers alone, independently
    // of `delta`. A 22-character name in place of a 9-character one adds 13 bytes if extras and
    // comments are equal.
    EXPECT_EQ(end.cdSize + srcCdh - oldCdh, now.cdSize);
    ASSERT_EQ(parts.size(), left.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(parts[i].name);
      // The replacement keeps the old entry's place in the directory and its local offset, but
      // carries the source's header whole. Its name is thus the source's, even where `replaceName`
      // was spelled differently.
      if (static_cast<int>(i) == victim) {
        EXPECT_TRUE(src.local == left[i].local);
        EXPECT_TRUE(src.centralNoOffset == left[i].centralNoOffset);
        EXPECT_EQ(old.localOffset, left[i].localOffset);
        continue;
      }
      EXPECT_TRUE(parts[i].local == left[i].local);
      EXPECT_TRUE(parts[i].centralNoOffset == left[i].centralNoOffset);
      // Whether an entry moves depends on where its data lies, not on its directory index, since
      // the directory need not list entries in the order of their data.
      const int64_t shift = parts[i].localOffset > old.localOffset ? delta : 0;
      EXPECT_EQ(parts[i].localOffset + shift, left[i].localOffset);
    }
  }

  std::vector<ts::PyZipEntry> srcListed, listed;
  std::string error;
  ASSERT_TRUE(ts::PythonZipList(source, &srcListed, &error)) << error;
  ASSERT_TRUE(ts::PythonZipList(target, &listed, &error)) << error;
  // Python's own spelling of the name is used for both reads, so this content check does not
  // depend on how the module decodes names.
  const std::string pyName = srcListed[c.sourceEntry].name;
  EXPECT_EQ(zt::PythonRead(source, pyName), zt::PythonRead(target, pyName));
  zt::ExpectReadersStillAccept(both, target);
}

std::string CorpusPath(const std::vector<ts::CorpusArchive>& corpus, const std::string& name) {
  for (const auto& a : corpus)
    if (a.name == name) return a.path;
  // ASSERT macros need a void function, so this records the failure and goes on with an empty
  // path.
  ADD_FAILURE() << "no corpus archive " << name;
  return {};
}

TEST(ZipCopy, AppendAndReplaceAcrossWriters) {
  ts::TempDir dir;
  const auto corpus = ts::MakeZipCorpus(dir);
  const CopyCase cases[] = {
      {"append deflated Python entry to Info-ZIP", "infozip", "python", 0, nullptr},
      {"append bsdtar entry with signed descriptor to Python", "python", "bsdtar", 1, nullptr},
      {"append UTF-8 entry of a Python stream to bsdtar", "bsdtar", "python-stream", 1, nullptr},
      {"append unsigned-descriptor entry behind comments", "hand-comments-extras",
       "hand-unsigned-descriptors", 1, nullptr},
      {"append to an archive without entries", "hand-empty", "infozip", 0, nullptr},
      {"append to a one-entry Info-ZIP stream", "infozip-stdin", "hand-crc-ffffffff", 1, nullptr},
      {"replace the first entry by a larger one", "python", "python-stream", 0, nullptr},
      {"replace a middle entry by a smaller one", "python-stream", "python", 2, nullptr},
      {"replace the last entry by a larger one", "infozip", "bsdtar", 4, nullptr},
      {"replace without regard to case by a smaller one", "bsdtar", "infozip", 1, u"R.BIN"},
  };
  for (const auto& c : cases) {
    // The target is a fresh copy named after the case. Corpus archives such as "infozip" serve as
    // target in one case and source in another, so editing them directly would make the cases
    // depend on their order.
    const std::string target = dir.Posix(std::string("t-") + c.label + ".zip");
    ts::WriteFile(target, ts::ReadFile(CorpusPath(corpus, c.target)));
    CheckCopy(c, target, CorpusPath(corpus, c.source));
  }
}

ts::FixtureArchive Fixture(std::initializer_list<std::pair<const char*, size_t>> entries) {
  ts::FixtureArchive a;
  uint32_t seed = 1;
  for (const auto& [name, size] : entries) {
    ts::FixtureEntry e;
    e.name = name;
    // `seed` advances with every byte and runs on into the next entry, so the data is repeatable
    // but differs between entries: the first starts "acgm", and a second one behind 100 bytes
    // starts "ay".
    for (size_t i = 0; i < size; ++i) e.data += static_cast<char>('a' + (i * seed++) % 26);
    a.entries.push_back(e);
  }
  return a;
}

TEST(ZipCopy, ReplaceShiftsEveryHeaderBehindByTheDifference) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("larger.zip"), ts::BuildZip(Fixture({{"BETA.TXT", 5000}})));
  ts::WriteFile(dir.Posix("smaller.zip"), ts::BuildZip(Fixture({{"beta.txt", 3}})));
  ts::WriteFile(dir.Posix("longer-name.zip"), ts::BuildZip(Fixture({{"a-much-longer-name.txt", 40}})));
  // The middle entry has a neighbour on either side: alpha.txt must stay put and gamma.txt must
  // move. The last case has nothing behind it but the directory, whose own size changes too.
  const CopyCase cases[] = {
      {"by a larger entry", "", "larger.zip", 0, u"beta.txt"},
      {"by a smaller entry", "", "smaller.zip", 0, u"beta.txt"},
      {"the last entry, by a longer central header", "", "longer-name.zip", 0, u"gamma.txt"},
  };
  for (const auto& c : cases) {
    const std::string target = dir.Posix(std::string("t-") + c.label + ".zip");
    ts::WriteFile(target, ts::BuildZip(Fixture({{"alpha.txt", 100}, {"beta.txt", 50}, {"gamma.txt", 10}})));
    CheckCopy(c, target, dir.Posix(c.source));
  }
}

// A replace traces every header whose offset stays: those in front of the
// replaced entry, and the replaced one itself; none behind it.
TEST(ZipCopy, ReplaceTracesTheHeadersWhoseOffsetsStay) {
  ts::TempDir dir;
  ts::WriteFile(dir.Posix("source.zip"), ts::BuildZip(Fixture({{"beta.txt", 70}})));
  const std::string target = dir.Posix("t.zip");
  ts::WriteFile(target, ts::BuildZip(Fixture({{"alpha.txt", 100}, {"beta.txt", 50}, {"gamma.txt", 10}})));
  ts::LogTail log;
  ASSERT_EQ(ZIP_OK, CopyEntry(target, dir.Posix("source.zip"), u"beta.txt", u"beta.txt"));
  const char* kBefore = "< has offset BEFORE the file that has been replaced";
  for (const char* name : {"alpha.txt", "beta.txt"})
    EXPECT_TRUE(ts::ZipLogHas(log, 4, "_ZIP_Common_CopyEntry_File2File (1471)",
                              std::string("entry >") + name + kBefore))
        << name;
  EXPECT_FALSE(log.Contains(std::string("entry >gamma.txt") + kBefore));
}

TEST(ZipCopy, ThroughACallersHandleWhichStaysOpen) {
  ts::TempDir dir;
  const auto corpus = ts::MakeZipCorpus(dir);
  const std::string target = dir.Posix("target.zip");
  ts::WriteFile(target, ts::ReadFile(CorpusPath(corpus, "infozip")));
  const FileHandle h = FileOpenReadWrite(Win(target), kShareRead | kShareWrite | kShareDelete);
  ASSERT_TRUE(FileIsOpen(h));
  CheckCopy({"append through a handle", "", "", 3, nullptr}, target, CorpusPath(corpus, "python"), h);
  EXPECT_TRUE(FileIsOpen(h));
  EXPECT_EQ(ts::SizeOf(target), FileLength(h));
  CheckCopy({"replace through the same handle", "", "", 3, nullptr}, target,
            CorpusPath(corpus, "python-stream"), h);
  EXPECT_TRUE(FileIsOpen(h));
  FileClose(h);
}

// A sparse archive of `total` bytes: one stored entry whose data is a hole.
void WriteSparseArchive(const std::string& path, int64_t total) {
  ts::FixtureArchive a;
  ts::FixtureEntry e;
  e.name = "big";
  a.entries.push_back(e);
  std::string bytes = ts::BuildZip(a);  // 33 local, 49 central, 22 end
  const int64_t hole = total - static_cast<int64_t>(bytes.size());
  auto put32 = [&bytes](size_t at, uint32_t v) { ts::SetLe(&bytes, at, v, 4); };
  put32(18, static_cast<uint32_t>(hole));
  put32(22, static_cast<uint32_t>(hole));
  put32(33 + 20, static_cast<uint32_t>(hole));
  put32(33 + 24, static_cast<uint32_t>(hole));
  put32(33 + 49 + 16, static_cast<uint32_t>(33 + hole));
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), 33);
  out.seekp(33 + hole);
  out.write(bytes.data() + 33, static_cast<std::streamsize>(bytes.size() - 33));
}

std::string Tail(const std::string& path, int64_t n) {
  std::ifstream in(path, std::ios::binary);
  // `n` must not exceed the file's length, or the seek fails and the string stays zeros.
  in.seekg(-n, std::ios::end);
  std::string s(static_cast<size_t>(n), '\0');
  in.read(s.data(), n);
  return s;
}

TEST(ZipCopy, RefusalsLeaveTheTargetUnchanged) {
  ts::TempDir dir;
  const auto corpus = ts::MakeZipCorpus(dir);
  const std::string source = CorpusPath(corpus, "python");
  struct Case {
    const char* label;
    const char* target;
    int32_t status;
  };
  const Case cases[] = {
      {"multi-disk end record", "hand-multidisk", ZIP_ERR_MULTI_FILE},
      {"no end record", "hand-no-end-record", ZIP_ERR_INVALID},
      {"count mismatch", "hand-count-mismatch", ZIP_ERR_MULTI_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string target = CorpusPath(corpus, c.target);
    const std::string before = ts::ReadFile(target);
    EXPECT_EQ(c.status, CopyEntry(target, source, u"notes.txt", u"notes.txt"));
    EXPECT_TRUE(before == ts::ReadFile(target));
  }

  struct Big {
    const char* label;
    int64_t size;
  };
  // The second size is itself below the limit, but a new entry needs at least 76 bytes of headers,
  // far more than the 10 left.
  const Big big[] = {{"target of 2 GiB", int64_t{1} << 31},
                     {"result would reach 2 GiB", (int64_t{1} << 31) - 10}};
  for (const auto& b : big) {
    SCOPED_TRACE(b.label);
    const std::string target = dir.Posix("big.zip");
    WriteSparseArchive(target, b.size);
    // Reading back 2 GiB would be slow, so the size and the last 200 bytes stand in for the whole.
    // They cover the 71 bytes of directory and end record, plus 129 bytes of the hole.
    const std::string tail = Tail(target, 200);
    // Created before the call, so that the refusal's message falls within what it captures.
    ts::LogTail log;
    EXPECT_EQ(ZIP_ERR_INVALID, CopyEntry(target, source, u"notes.txt", u"notes.txt"));
    EXPECT_EQ(b.size, ts::SizeOf(target));
    EXPECT_TRUE(tail == Tail(target, 200));
    EXPECT_TRUE(log.Contains("ERROR! Archive of 2 GiB or more is not supported!"));
  }
}

}  // namespace
