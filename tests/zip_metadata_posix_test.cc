// The metadata edits in place: rename, entry and archive comments, Unix
// permission bits. Each must change exactly what it says (judged by Python's
// zipfile, unzip and 7-Zip, and by an independent view of the bytes) and keep
// every other byte; each refusal must leave the archive as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "support/test_support.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

// ------------------------------------------------------------------ modes

struct ModeCase {
  const char* mode;
  uint32_t old;
  bool dir;
  int64_t expected;  // -1: not a mode
};

const ModeCase kModes[] = {
    {"0755", 0644, false, 0755},     {"755", 0, false, 0755},      {"4711", 0644, false, 04711},
    {"0", 0777, false, 0},           {"u+x", 0644, false, 0744},   {"+x", 0644, false, 0755},
    {"go-rwx", 0777, false, 0700},   {"a=r", 0777, false, 0444},   {"u=rw,go=r", 0, false, 0644},
    {"o=", 0777, false, 0770},       {"u+s", 0755, false, 04755},  {"g+s", 0755, false, 02755},
    {"+t", 0755, true, 01755},       {"a+X", 0644, false, 0644},   {"a+X", 0644, true, 0755},
    {"a+X", 0744, false, 0755},      {"u-w+x", 0644, false, 0544}, {"u+x,go+rX", 0600, false, 0755},
    {"ug+w,o-r", 0444, false, 0660}, {"", 0, false, -1},           {"8", 0, false, -1},
    {"017777", 0, false, -1},        {"u", 0, false, -1},          {"u+q", 0, false, -1},
    {"q+x", 0, false, -1},           {"u+x,", 0, false, -1},       {",u+x", 0, false, -1},
    {"u=g", 0, false, -1},
};

TEST(ZipModeText, AppliesAsChmodDoes) {
  for (const ModeCase& c : kModes) {
    uint32_t got = 0xDEAD;
    const bool ok = ZIP_ApplyModeText(c.mode, c.old, c.dir, &got);
    if (c.expected < 0) {
      EXPECT_FALSE(ok) << c.mode;
    } else {
      EXPECT_TRUE(ok) << c.mode;
      EXPECT_EQ(got, static_cast<uint32_t>(c.expected)) << c.mode << " on 0" << std::oct << c.old;
    }
  }
}

TEST(ZipModeText, EntryModeByHost) {
  // Unix host with its mode; other hosts and an empty upper half by name and DOS bits.
  EXPECT_EQ(ZIP_EntryMode(0x031E, 0120777u << 16, "link"), 0120777u);
  EXPECT_EQ(ZIP_EntryMode(0x0014, 0x20, "file.txt"), 0100644u);
  EXPECT_EQ(ZIP_EntryMode(0x0014, 0x21, "ro.txt"), 0100444u);
  EXPECT_EQ(ZIP_EntryMode(0x0014, 0x10, "folder"), 0040755u);
  EXPECT_EQ(ZIP_EntryMode(0x031E, 0, "dir/"), 0040755u);
}

// ------------------------------------------------------------------ fixtures

class ZipMeta : public ::testing::Test {
 protected:
  void SetUp() override { CMLOG_SetLogLevel(-1, u"packer_zip"); }
  void Put(const std::string& bytes) { ts::WriteFile(dir_.Posix("a.zip"), bytes); }
  std::string Bytes() const { return ts::ReadFile(dir_.Posix("a.zip")); }
  std::u16string Zip() const { return dir_.Win("a.zip"); }
  std::string Path() const { return dir_.Posix("a.zip"); }

  // Python's view: per entry name, comment (hex), external attributes,
  // host, flags; then the archive comment (hex); every entry read.
  std::string Python() const {
    const auto r =
        ts::Run("python3 -c " +
                ts::Quote("import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                          "for i in z.infolist():\n"
                          "  z.read(i)\n"
                          "  print(i.filename, i.comment.hex(), oct(i.external_attr>>16), i.create_system, "
                          "hex(i.flag_bits & 0x800))\n"
                          "print('comment', z.comment.hex())") +
                " " + ts::Quote(Path()) + " 2>&1");
    return r.out;
  }
  void ExpectReadersAccept() const {
    const zt::ReaderVerdicts v = zt::OutsideReaders(Path());
    EXPECT_TRUE(v.unzip && v.python && v.sevenZip && v.ziptool) << v.details;
  }

  ts::TempDir dir_;
};

std::string Hex(const std::string& s) { return ts::Hex(s); }

std::string UnicodePathField(const std::string& headerName, const std::string& utf8) {
  std::string body = std::string(1, '\x01') + ts::LeBytes(ts::Crc32(headerName), 4) + utf8;
  return ts::LeBytes(0x7075, 2) + ts::LeBytes(body.size(), 2) + body;
}

ts::FixtureArchive Three() {
  ts::FixtureArchive a;
  a.entries = {ts::Stored("a.txt", ts::Noise(1200, 1)), ts::Stored("bb.txt", ts::Noise(2200, 2)),
               ts::Stored("c.txt", ts::Noise(900, 3))};
  a.entries[2].descriptor = ts::Descriptor::kSigned;
  a.entries[1].comment = "second";
  a.comment = "archive";
  return a;
}

// ------------------------------------------------------------------ rename

struct RenameCase {
  const char* label;
  std::string from, to;
  bool utf8;  // bit 11 expected on the new name
};

const RenameCase kRenames[] = {
    {"same length, middle", "bb.txt", "xy.txt", false},
    {"longer, first", "a.txt", "folder/a-much-longer-name.txt", false},
    {"shorter, middle", "bb.txt", "b", false},
    {"longer, last, with a descriptor", "c.txt", "c-longer.txt", false},
    {"not ASCII", "a.txt", "\xC3\xA4rger.txt", true},
};

TEST_F(ZipMeta, RenameChangesOnlyTheNameInBothHeaders) {
  for (const RenameCase& c : kRenames) {
    SCOPED_TRACE(c.label);
    Put(ts::BuildZip(Three()));
    const std::vector<zt::Part> before = zt::Parts(Bytes());
    ASSERT_EQ(ZIP_RenameEntry64(Zip(), TextFromUtf8(c.from), TextFromUtf8(c.to), 1), ZIP_OK);
    const std::string after = Bytes();
    const std::vector<zt::Part> parts = zt::Parts(after);
    ASSERT_EQ(parts.size(), before.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      if (before[i].name != c.from) {
        // Moved, not changed: the whole local part and the central header.
        EXPECT_EQ(parts[i].local, before[i].local) << before[i].name;
        EXPECT_EQ(parts[i].centralNoOffset, before[i].centralNoOffset) << before[i].name;
        continue;
      }
      EXPECT_EQ(parts[i].name, c.to);
      const std::string& l = parts[i].local;
      EXPECT_EQ(l.substr(30, c.to.size()), c.to);
      EXPECT_EQ(ts::Le16(l, 26), c.to.size());
      // Everything behind the name (data, descriptor) as it was; the fixed part but its name length and
      // flags.
      EXPECT_EQ(l.substr(30 + c.to.size()), before[i].local.substr(30 + c.from.size()));
      EXPECT_EQ(l.substr(0, 6), before[i].local.substr(0, 6));
      EXPECT_EQ(l.substr(8, 18), before[i].local.substr(8, 18));
      EXPECT_EQ((ts::Le16(l, 6) & 0x800) != 0, c.utf8);
      const std::string& h = parts[i].centralNoOffset;
      EXPECT_EQ((ts::Le16(h, 8) & 0x800) != 0, c.utf8);
      EXPECT_EQ(h.substr(46 + c.to.size()), before[i].centralNoOffset.substr(46 + c.from.size()));
    }
    EXPECT_EQ(zt::ReadEnd(after).comment, "archive");
    const std::string py = Python();
    EXPECT_NE(py.find(c.to + " "), std::string::npos) << py;
    EXPECT_EQ(py.find(c.from + " "), std::string::npos) << py;
    ExpectReadersAccept();
    EXPECT_FALSE(ts::Exists(dir_.Posix("a.zip-journal")));
  }
}

TEST_F(ZipMeta, RenameDropsTheOldUnicodePathAndClearsTheFlag) {
  ts::FixtureArchive a = Three();
  const std::string old = "\xC3\xB6l.txt";
  a.entries[0].name = old;
  a.entries[0].flags = 0x800;
  a.entries[0].localExtra = UnicodePathField(old, old);
  a.entries[0].centralExtra = UnicodePathField(old, old) + ts::LeBytes(0x5455, 2) + ts::LeBytes(5, 2) +
                              std::string(1, '\x01') + ts::LeBytes(1664461858, 4);
  Put(ts::BuildZip(a));
  ASSERT_EQ(ZIP_RenameEntry64(Zip(), TextFromUtf8(old), u"plain.txt", 1), ZIP_OK);
  const zt::Part p = zt::Parts(Bytes())[0];
  EXPECT_EQ(p.name, "plain.txt");
  EXPECT_EQ(ts::Le16(p.local, 28), 0);            // the local Unicode Path field gone
  EXPECT_EQ(ts::Le16(p.centralNoOffset, 30), 9);  // the time field stays
  EXPECT_EQ(ts::Le16(p.local, 6) & 0x800, 0);
  const std::string py = Python();
  EXPECT_NE(py.find("plain.txt "), std::string::npos) << py;
  const auto seven = ts::Run("7zz l -slt " + ts::Quote(Path()));
  EXPECT_NE(seven.out.find("Path = plain.txt"), std::string::npos) << seven.out;
  EXPECT_EQ(seven.out.find(old), std::string::npos) << seven.out;
  ExpectReadersAccept();
}

TEST_F(ZipMeta, RenameToBytesThatAreNoUtf8StoresThemWithoutTheFlag) {
  ts::FixtureArchive a = Three();
  a.entries[0].name = "\xC3\xA4.txt";
  a.entries[0].flags = 0x800;
  Put(ts::BuildZip(a));
  ASSERT_EQ(ZIP_RenameEntry64(Zip(), u"\u00E4.txt", TextFromNameBytes("caf\xE9.txt"), 1), ZIP_OK);
  const zt::Part p = zt::Parts(Bytes())[0];
  EXPECT_EQ(p.name, "caf\xE9.txt");
  EXPECT_EQ(ts::Le16(p.local, 6) & 0x800, 0);
  EXPECT_EQ(ts::Le16(p.centralNoOffset, 8) & 0x800, 0);
  ExpectReadersAccept();
}

TEST_F(ZipMeta, RenameKeepsTheFlagWhereTheCommentNeedsIt) {
  ts::FixtureArchive a = Three();
  a.entries[1].flags = 0x800;
  a.entries[1].comment = "gr\xC3\xBC\xC3\x9F";
  Put(ts::BuildZip(a));
  ASSERT_EQ(ZIP_RenameEntry64(Zip(), u"bb.txt", u"plain.txt", 1), ZIP_OK);
  const zt::Part p = zt::Parts(Bytes())[1];
  EXPECT_NE(ts::Le16(p.local, 6) & 0x800, 0);
  EXPECT_NE(ts::Le16(p.centralNoOffset, 8) & 0x800, 0);
}

TEST_F(ZipMeta, RenameRefusalsLeaveTheArchive) {
  struct Refusal {
    const char* label;
    std::u16string from, to;
    int32_t caseSensitive;
    int32_t status;
  };
  const Refusal kRefusals[] = {
      {"another entry holds the name", u"a.txt", u"c.txt", 1, ZIP_ERR_WRONG_PARAMETER},
      {"another holds it but for case", u"a.txt", u"C.TXT", 0, ZIP_ERR_WRONG_PARAMETER},
      {"empty", u"a.txt", u"", 1, ZIP_ERR_WRONG_PARAMETER},
      {"a file made a folder", u"a.txt", u"a/", 1, ZIP_ERR_WRONG_PARAMETER},
      {"longer than 65535 bytes", u"a.txt", std::u16string(65536, u'n'), 1, ZIP_ERR_WRONG_PARAMETER},
      {"no such entry", u"zz.txt", u"new.txt", 1, ZIP_ERR_ENTRY_NOT_FOUND},
  };
  Put(ts::BuildZip(Three()));
  const std::string before = Bytes();
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(ZIP_RenameEntry64(Zip(), r.from, r.to, r.caseSensitive), r.status) << r.label;
    EXPECT_EQ(Bytes(), before) << r.label;
  }
  // Exact names: a name another entry holds only in another case is free.
  EXPECT_EQ(ZIP_RenameEntry64(Zip(), u"a.txt", u"C.TXT", 1), ZIP_OK);
  ExpectReadersAccept();
  // 65535 bytes is the longest name a header holds (longer than unzip takes).
  EXPECT_EQ(ZIP_RenameEntry64(Zip(), u"c.txt", std::u16string(65535, u'n'), 1), ZIP_OK);
  EXPECT_NE(Python().find(std::string(65535, 'n') + " "), std::string::npos);
}

// Real writers' archives, ZIP64 ones (Info-ZIP zip -fz) among them.
TEST_F(ZipMeta, RenameAndCommentOnWritersArchives) {
  ASSERT_EQ(ts::Run("mkdir " + ts::Quote(dir_.Posix("m"))).exitCode, 0);
  ts::WriteFile(dir_.Posix("m/one.txt"), std::string(3000, 'o'));
  ts::WriteFile(dir_.Posix("m/two.bin"), ts::Noise(4000, 9));
  ts::WriteFile(dir_.Posix("m/three.txt"), std::string(100, 't'));
  for (const char* flags : {"", "-fz"}) {
    SCOPED_TRACE(flags);
    ts::Run("rm -f " + ts::Quote(Path()));
    ASSERT_EQ(ts::Run("cd " + ts::Quote(dir_.Posix("m")) + " && zip -q -X " + flags + " " +
                      ts::Quote(Path()) + " one.txt two.bin three.txt")
                  .exitCode,
              0);
    ASSERT_EQ(ZIP_RenameEntry64(Zip(), u"one.txt", u"first/one-renamed.txt", 1), ZIP_OK);
    ASSERT_EQ(ZIP_SetEntryComment64(Zip(), u"two.bin", std::string(300, 'c'), 1), ZIP_OK);
    ASSERT_EQ(ZIP_SetComment64(Zip(), "the archive's comment"), ZIP_OK);
    ASSERT_EQ(ZIP_SetMode64(Zip(), {u"three.txt"}, "0600", 1), ZIP_OK);
    const std::string py = Python();
    EXPECT_NE(py.find("first/one-renamed.txt  0o100644"), std::string::npos) << py;
    EXPECT_NE(py.find("two.bin " + Hex(std::string(300, 'c'))), std::string::npos) << py;
    EXPECT_NE(py.find("three.txt  0o100600 3"), std::string::npos) << py;
    EXPECT_NE(py.find("comment " + Hex("the archive's comment")), std::string::npos) << py;
    EXPECT_EQ(zt::PythonRead(Path(), "first/one-renamed.txt"), std::string(3000, 'o'));
    const auto unzip = ts::Run("unzip -z " + ts::Quote(Path()));
    EXPECT_NE(unzip.out.find("the archive's comment"), std::string::npos) << unzip.out;
    ExpectReadersAccept();
    // A ZIP64 archive keeps its ZIP64 end record.
    if (std::string(flags) == "-fz") {
      EXPECT_NE(Bytes().find(std::string("PK\x06\x06", 4)), std::string::npos);
    }
  }
}

// ------------------------------------------------------------------ comments

TEST_F(ZipMeta, ArchiveCommentChangesOnlyTheEndRecord) {
  ts::FixtureArchive a = Three();
  Put(ts::BuildZip(a));
  const std::string before = Bytes();
  const int64_t end = zt::ReadEnd(before).offset;
  for (const std::string& comment : {std::string("a longer comment than before"), std::string(""),
                                     std::string(65535, 'x'), std::string("short")}) {
    ASSERT_EQ(ZIP_SetComment64(Zip(), comment), ZIP_OK);
    const std::string after = Bytes();
    EXPECT_EQ(after.substr(0, end + 20), before.substr(0, end + 20));
    EXPECT_EQ(zt::ReadEnd(after).comment, comment);
    EXPECT_EQ(ts::Le16(after, end + 20), comment.size());
    std::string got;
    EXPECT_EQ(ZIP_ReadComment64(Zip(), &got), ZIP_OK);
    EXPECT_EQ(got, comment);
    EXPECT_NE(Python().find("comment " + Hex(comment) + "\n"), std::string::npos);
  }
  ExpectReadersAccept();
  const std::string kept = Bytes();
  EXPECT_EQ(ZIP_SetComment64(Zip(), std::string("holds PK\x05\x06 inside")), ZIP_ERR_WRONG_PARAMETER);
  EXPECT_EQ(ZIP_SetComment64(Zip(), std::string(65536, 'x')), ZIP_ERR_WRONG_PARAMETER);
  EXPECT_EQ(Bytes(), kept);
}

TEST_F(ZipMeta, EntryCommentRewritesTheDirectoryOnly) {
  Put(ts::BuildZip(Three()));
  const std::string before = Bytes();
  const int64_t cdOffset = zt::ReadEnd(before).cdOffset;
  const std::vector<zt::Part> parts = zt::Parts(before);
  for (const std::string& comment : {std::string(5000, 'k'), std::string(""), std::string("gleich")}) {
    ASSERT_EQ(ZIP_SetEntryComment64(Zip(), u"BB.TXT", comment, 0), ZIP_OK);
    const std::string after = Bytes();
    EXPECT_EQ(after.substr(0, cdOffset), before.substr(0, cdOffset));  // every local part
    const std::vector<zt::Part> now = zt::Parts(after);
    EXPECT_EQ(now[0].centralNoOffset, parts[0].centralNoOffset);
    EXPECT_EQ(now[2].centralNoOffset, parts[2].centralNoOffset);
    EXPECT_EQ(zt::ReadEnd(after).comment, "archive");
    std::string got;
    EXPECT_EQ(ZIP_ReadEntryComment64(Zip(), u"bb.txt", 1, &got), ZIP_OK);
    EXPECT_EQ(got, comment);
    EXPECT_NE(Python().find("bb.txt " + Hex(comment) + " "), std::string::npos);
  }
  ExpectReadersAccept();
  const std::string kept = Bytes();
  EXPECT_EQ(ZIP_SetEntryComment64(Zip(), u"none.txt", "x", 1), ZIP_ERR_ENTRY_NOT_FOUND);
  EXPECT_EQ(ZIP_SetEntryComment64(Zip(), u"a.txt", std::string(65536, 'x'), 1), ZIP_ERR_WRONG_PARAMETER);
  EXPECT_EQ(Bytes(), kept);
}

// ------------------------------------------------------------------ chmod

TEST_F(ZipMeta, ModeSetsUnixBitsKeepsTypeAndDosHalf) {
  ts::FixtureArchive a;
  a.entries = {ts::Stored("dos.txt", "d"), ts::Stored("dir/", ""), ts::Stored("link", "target"),
               ts::Stored("keep.txt", "k")};
  std::string bytes = ts::BuildZip(a);
  // Hosts and attributes: FAT with archive and read-only bits; FAT folder; Unix symbolic link; Unix file.
  const auto central = ts::ParseCentralDirectory(bytes);
  const uint16_t madeBy[] = {0x0014, 0x0014, 0x031E, 0x031E};
  const uint32_t external[] = {0x21, 0x10, (0120777u << 16), (0100640u << 16) | 0x20};
  for (size_t i = 0; i < 4; ++i) {
    ts::SetLe(&bytes, static_cast<size_t>(central[i].cdhOffset) + 4, madeBy[i], 2);
    ts::SetLe(&bytes, static_cast<size_t>(central[i].cdhOffset) + 38, external[i], 4);
  }
  Put(bytes);
  ASSERT_EQ(ZIP_SetMode64(Zip(), {u"dos.txt", u"DIR/", u"link"}, "u+x,g=rx", 0), ZIP_OK);
  const std::string after = Bytes();
  const uint32_t want[] = {(0100554u << 16) | 0x21, (0040755u << 16) | 0x10, (0120757u << 16), external[3]};
  const uint16_t wantMadeBy[] = {0x0314, 0x0314, 0x031E, 0x031E};  // Unix, version byte kept
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ts::Le32(after, static_cast<size_t>(central[i].cdhOffset) + 38), want[i]) << i;
    EXPECT_EQ(ts::Le16(after, static_cast<size_t>(central[i].cdhOffset) + 4), wantMadeBy[i]) << i;
  }
  // Nothing else changed: the bytes differ only in those fields.
  std::string masked = after, original = bytes;
  for (const auto& c : central)
    for (std::string* s : {&masked, &original}) {
      s->replace(static_cast<size_t>(c.cdhOffset) + 4, 2, 2, '\0');
      s->replace(static_cast<size_t>(c.cdhOffset) + 38, 4, 4, '\0');
    }
  EXPECT_EQ(masked, original);
  const auto unzip = ts::Run("unzip -Z " + ts::Quote(Path()));
  EXPECT_NE(unzip.out.find("-r-xr-xr--"), std::string::npos) << unzip.out;
  EXPECT_NE(unzip.out.find("drwxr-xr-x"), std::string::npos) << unzip.out;
  const auto bsdtar = ts::Run("bsdtar -tvf " + ts::Quote(Path()));
  EXPECT_NE(bsdtar.out.find("-r-xr-xr--"), std::string::npos) << bsdtar.out;
  ExpectReadersAccept();
  // A name that matches nothing, or no mode: nothing written.
  EXPECT_EQ(ZIP_SetMode64(Zip(), {u"keep.txt", u"none"}, "0600", 1), ZIP_ERR_ENTRY_NOT_FOUND);
  EXPECT_EQ(ZIP_SetMode64(Zip(), {u"keep.txt"}, "u+q", 1), ZIP_ERR_WRONG_PARAMETER);
  EXPECT_EQ(Bytes(), after);
}

}  // namespace
