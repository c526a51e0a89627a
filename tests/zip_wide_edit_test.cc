// The 64-bit edits (ZIP_RemoveEntries64, ZIP_AddEntries64, ZIP_CopyEntry64)
// on small archives packed here record by record in the ZIP64 forms other
// writers use: a ZIP64 end record and locator with small values, ZIP64 extra
// fields in local and central headers (sizes, and the offset), a data
// descriptor with 8-byte sizes. Every result is read by Python's zipfile
// (every entry's data, CRC-32 checked), unzip -t and 7zz t, and must hold
// exactly the entries the edit promised, in directory order, with ZIP64 end
// records only where a count or offset needs them. Then an archive of 65,535
// entries crosses to 65,536 by one addition and back by removals, an
// addition behind 4 GiB of sparse data gets its offset in a ZIP64 field, a
// damaged entry refuses a removal of several names whole (the tool's
// refusal, and its remove, add and copy of a ZIP64 archive in place:
// zip_wide_edit_posix_test.cc). An
// addition of thousands of entries gets each local header in agreement with
// its central one, and one whose caller opens the files reads them from the
// handles it is given and writes nothing when one is refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "modules/common_log/common_log.h"
#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "zip_wide_fixture.h"

namespace {

using namespace zw;


struct Shape {
  const char* label;
  Form form;  // of every member but the first, which stays plain
  bool zip64End;
  bool reversed = false;  // the directory lists the local parts from the last to the first
};

const Shape kShapes[] = {
    {"ZIP64 end record with small values", Form::kPlain, true},
    {"ZIP64 sizes in local and central headers", Form::kSizes64, false},
    {"ZIP64 offset in the central headers", Form::kOffset64, true},
    {"data descriptors with 8-byte sizes", Form::kDescriptor64, true},
    {"directory in reverse file order", Form::kPlain, false, true},
    {"ZIP64 offsets in a directory in reverse file order", Form::kOffset64, true, true},
};

// The members' model in the order the archive's directory lists them.
Model ModelOf(const std::vector<Member>& members, bool reversed) {
  Model m = ModelOf(members);
  if (reversed) std::reverse(m.begin(), m.end());
  return m;
}


struct Edit {
  const char* label;
  // Runs the edit on target (the source archive beside it) and says what the target holds after.
  std::function<int32_t(const std::u16string& target, const std::u16string& source)> run;
  std::function<Model(const Model&)> expected;
};

const Edit kEdits[] = {
    {"remove one",
     [](const std::u16string& t, const std::u16string&) { return ZIP_RemoveEntries64(t, {u"b.bin"}); },
     [](const Model& m) { return Removed(m, {"b.bin"}); }},
    {"remove a duplicated name and the first",
     [](const std::u16string& t, const std::u16string&) {
       return ZIP_RemoveEntries64(t, {u"dup.txt", u"a.txt"});
     },
     [](const Model& m) {
       return Removed(m, {"dup.txt", "a.txt"});
     }},
    {"remove the last in the file",
     [](const std::u16string& t, const std::u16string&) { return ZIP_RemoveEntries64(t, {u"dup.txt"}); },
     [](const Model& m) { return Removed(m, {"dup.txt"}); }},
    {"remove every entry",
     [](const std::u16string& t, const std::u16string&) {
       return ZIP_RemoveEntries64(t, {u"a.txt", u"b.bin", u"dup.txt", u"c.txt"});
     },
     [](const Model&) { return Model{}; }},
    {"add one",
     [](const std::u16string& t, const std::u16string&) {
       return ZIP_AddEntries64(t, Sources({{u"new.bin", &kNew}}), 1);
     },
     [](const Model& m) { return Added(m, "new.bin", kNew); }},
    {"replace a duplicated name",
     [](const std::u16string& t, const std::u16string&) {
       return ZIP_AddEntries64(t, Sources({{u"dup.txt", &kNewText}}), 1);
     },
     [](const Model& m) { return Added(m, "dup.txt", kNewText); }},
    {"replace the first and add one",
     [](const std::u16string& t, const std::u16string&) {
       return ZIP_AddEntries64(t, Sources({{u"a.txt", &kNew}, {u"z.txt", &kNewText}}), 1);
     },
     [](const Model& m) { return Added(Added(m, "a.txt", kNew), "z.txt", kNewText); }},
    {"copy a new entry in",
     [](const std::u16string& t, const std::u16string& s) { return ZIP_CopyEntry64(t, s, u"s.bin", 1); },
     [](const Model& m) { return Added(m, "s.bin", kSourceS); }},
    {"copy over an entry",
     [](const std::u16string& t, const std::u16string& s) { return ZIP_CopyEntry64(t, s, u"b.bin", 1); },
     [](const Model& m) { return Added(m, "b.bin", kSourceB); }},
    {"copy within the archive",
     [](const std::u16string& t, const std::u16string&) { return ZIP_CopyEntry64(t, t, u"c.txt", 1); },
     [](const Model& m) { return Added(m, "c.txt", std::string(3000, 'c')); }},
};

struct Case {
  const Shape* shape;
  const Edit* edit;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.shape->label << ", " << c.edit->label; }

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Shape& s : kShapes)
    for (const Edit& e : kEdits) cases.push_back({&s, &e});
  return cases;
}

class ZipWideEdit : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { CMLOG_SetLogLevel(-1, u"packer_zip"); }
};

TEST_P(ZipWideEdit, ReadersTakeTheResultAndFindWhatTheEditPromised) {
  const Shape& shape = *GetParam().shape;
  const Edit& edit = *GetParam().edit;
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::vector<Member> members = Members(shape.form);
  const std::string before = Pack(members, shape.zip64End, shape.reversed);
  ts::WriteFile(dir.Posix("target.zip"), before);
  ts::WriteFile(
      dir.Posix("source.zip"),
      Pack({{"b.bin", kSourceB, false, shape.form}, {"s.bin", kSourceS, true, shape.form}}, shape.zip64End));
  // The hand-made archive itself is one the readers take.
  const Model model = ModelOf(members, shape.reversed);
  ExpectReadersAgree(dir.Posix("target.zip"), model);

  ASSERT_EQ(ZIP_OK, edit.run(dir.Win("target.zip"), dir.Win("source.zip")));
  const std::string after = ts::ReadFile(dir.Posix("target.zip"));
  ExpectReadersAgree(dir.Posix("target.zip"), edit.expected(model));
  // Nothing here needs a ZIP64 end record any more.
  EXPECT_FALSE(HasZip64End(after));
  EXPECT_FALSE(ts::Exists(dir.Posix("target.zip-journal")));
  EXPECT_TRUE(temp.Files().empty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, ZipWideEdit, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name =
                               std::string(info.param.shape->label) + "_" + info.param.edit->label;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// A name that no entry holds refuses the whole edit: the archive stays byte for byte.
TEST(ZipWideEditRefusal, NameWithoutEntryLeavesTheArchiveAsItWas) {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  ts::TempDir dir;
  const std::string before = Pack(Members(Form::kOffset64), true);
  ts::WriteFile(dir.Posix("a.zip"), before);
  EXPECT_EQ(ZIP_ERR_ENTRY_NOT_FOUND, ZIP_RemoveEntries64(dir.Win("a.zip"), {u"b.bin", u"missing.txt"}));
  EXPECT_EQ(ZIP_ERR_ENTRY_NOT_FOUND, ZIP_CopyEntry64(dir.Win("a.zip"), dir.Win("a.zip"), u"missing.txt", 1));
  EXPECT_TRUE(ts::SameBytes(before, ts::ReadFile(dir.Posix("a.zip"))));
}

// 65,535 entries need the ZIP64 end record (the count's field would be
// saturated), 65,536 too, 65,534 no longer.
TEST(ZipWideEditCount, CrossesTheSixteenBitCountBothWays) {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  std::vector<Member> members;
  for (int i = 0; i < 0xFFFF; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%05d", i);
    members.push_back({name, i % 1000 == 0 ? std::string(static_cast<size_t>(i % 7) + 1, 'x') : "", false,
                       i % 3 == 0 ? Form::kSizes64 : Form::kPlain});
  }
  const std::string zip = dir.Posix("many.zip");
  ts::WriteFile(zip, Pack(members, true));
  Model model = ModelOf(members);

  ASSERT_EQ(ZIP_OK, ZIP_AddEntries64(dir.Win("many.zip"), Sources({{u"last.bin", &kNew}}), 1));
  model = Added(model, "last.bin", kNew);
  EXPECT_TRUE(HasZip64End(ts::ReadFile(zip)));
  ExpectReadersAgree(zip, model);

  ASSERT_EQ(ZIP_OK, ZIP_RemoveEntries64(dir.Win("many.zip"), {u"e00000"}));
  model = Removed(model, {"e00000"});
  ASSERT_EQ(0xFFFFu, model.size());
  EXPECT_TRUE(HasZip64End(ts::ReadFile(zip)));
  const ts::CommandResult py = ts::Run(
      "python3 " + ts::Quote(ts::SourceDir() + "/tests/scripts/zip_read_all.py") + " " + ts::Quote(zip));
  EXPECT_EQ(Listing(model), py.out);

  ASSERT_EQ(ZIP_OK, ZIP_RemoveEntries64(dir.Win("many.zip"), {u"e30000"}));
  model = Removed(model, {"e30000"});
  EXPECT_FALSE(HasZip64End(ts::ReadFile(zip)));
  ExpectReadersAgree(zip, model);
}

// A damaged local header behind the first name refuses the whole removal:
// nothing of the archive is removed, neither by the module nor by the tool.
TEST(ZipWideEditRefusal, DamagedSecondEntryLeavesEveryEntry) {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string before = PackWithDamagedThirdLocalHeader();
  ts::WriteFile(dir.Posix("a.zip"), before);
  EXPECT_EQ(ZIP_ERR_SIGNATURE, ZIP_RemoveEntries64(dir.Win("a.zip"), {u"a.txt", u"c.txt"}));
  EXPECT_TRUE(ts::SameBytes(before, ts::ReadFile(dir.Posix("a.zip"))));
}

// A kept entry whose data, by its central header, reaches into the removed
// one's local part refuses the removal: the cut would take its tail. The
// entry in front is found by the local offsets whatever the directory's
// order.
TEST(ZipWideEditRefusal, KeptEntryReachingIntoARemovedOneLeavesTheArchive) {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "directory in reverse file order" : "directory in file order");
    ts::TempDir dir;
    std::string before = Pack(Members(Form::kPlain), true, reversed);
    size_t central = 0;
    while ((central = before.find(std::string("\x50\x4B\x01\x02", 4), central + 1)) != std::string::npos &&
           before.substr(central + 46, 5) != "a.txt") {
    }
    ASSERT_NE(std::string::npos, central);
    const uint32_t size = Get32(before, central + 20) + 40;
    for (int i = 0; i < 4; ++i)
      before[central + 20 + static_cast<size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
    ts::WriteFile(dir.Posix("a.zip"), before);
    EXPECT_EQ(ZIP_ERR_INVALID, ZIP_RemoveEntries64(dir.Win("a.zip"), {u"b.bin"}));
    EXPECT_TRUE(ts::SameBytes(before, ts::ReadFile(dir.Posix("a.zip"))));
  }
}

// The removal by stored bytes takes every entry that stores exactly a name's
// bytes (up to a zero byte in the stored name); a name that only matches by
// its text (another case, a backslash for a '/') or none at all is left to
// the caller: nothing planned, the archive byte for byte as it was.
TEST(ZipWideEditByBytes, TakesTheNamesItsBytesHoldAndLeavesTheRestToTheCaller) {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  struct Row {
    const char* label;
    std::vector<std::string> names;
    bool planned;
    std::vector<std::string> gone;  // by the names the readers show
  };
  const Row rows[] = {
      {"a duplicated name", {"dup.txt"}, true, {"dup.txt"}},
      {"two names, the first entry among them", {"c.txt", "a.txt"}, true, {"c.txt", "a.txt"}},
      {"a stored name cut by a zero byte", {"z.txt"}, true, {"z.txt"}},
      {"every entry",
       {"a.txt", "b.bin", "dup.txt", "c.txt", "z.txt"},
       true,
       {"a.txt", "b.bin", "dup.txt", "c.txt", "z.txt"}},
      {"another case", {"B.BIN"}, false, {}},
      {"a backslash for the slash", {"d\\e.txt"}, false, {}},
      {"a prefix of a stored name", {"dup"}, false, {}},
      {"one name of two held by none", {"b.bin", "missing.txt"}, false, {}},
  };
  std::vector<Member> members = Members(Form::kOffset64);
  members.push_back({"d/e.txt", "slash", false, Form::kPlain});
  members.push_back({std::string("z.txt\0rest", 10), "zero", false, Form::kPlain});
  for (const bool reversed : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.label) + (reversed ? ", directory reversed" : ""));
      ts::TempDir dir;
      ts::ScopedTempFolder temp(dir);
      const std::string before = Pack(members, true, reversed);
      ts::WriteFile(dir.Posix("a.zip"), before);
      bool planned = !row.planned;
      const int32_t status = ZIP_RemoveEntriesByBytes64(dir.Win("a.zip"), row.names, &planned);
      EXPECT_EQ(row.planned, planned);
      if (!row.planned) {
        EXPECT_EQ(ZIP_ERR_ENTRY_NOT_FOUND, status);
        EXPECT_TRUE(ts::SameBytes(before, ts::ReadFile(dir.Posix("a.zip"))));
        continue;
      }
      ASSERT_EQ(ZIP_OK, status);
      Model model = ModelOf(members, reversed);
      for (auto& [name, data] : model) name = name.substr(0, name.find('\0'));
      ExpectReadersAgree(dir.Posix("a.zip"), Removed(model, row.gone));
      EXPECT_FALSE(ts::Exists(dir.Posix("a.zip-journal")));
      EXPECT_TRUE(temp.Files().empty());
    }
  }
}

// The tool's remove, add and copy take a ZIP64 archive in place.
// An entry added behind 4 GiB (a stored entry of sparse zeros in front) has
// its local offset in a ZIP64 field of its central header; the readers find
// it there. Only the new entry is read: the zeros would take the readers
// seconds.
TEST(ZipWideEditOffset, EntryBehindFourGiBGetsItsOffsetInAZip64Field) {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::string zip = dir.Posix("big.zip");
  const uint64_t size = (uint64_t{1} << 32) + 4096;
  // The CRC-32 of `size` zero bytes: that of 1 MiB doubled to 1 GiB, four
  // of those, and the tail (every length fits the 32-bit z_off_t of Windows).
  std::string mebibyte(1 << 20, '\0');
  uLong gibibyte =
      crc32(0, reinterpret_cast<const Bytef*>(mebibyte.data()), static_cast<uInt>(mebibyte.size()));
  for (z_off_t have = 1 << 20; have < (z_off_t{1} << 30); have *= 2)
    gibibyte = crc32_combine(gibibyte, gibibyte, have);
  uLong crc = gibibyte;
  for (int i = 1; i < 4; ++i) crc = crc32_combine(crc, gibibyte, z_off_t{1} << 30);
  const std::string tail(4096, '\0');
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(tail.data()), 4096), 4096);

  std::string local;
  Put32(&local, 0x04034B50);
  Put16(&local, 45);
  Put16(&local, 0);
  Put16(&local, 0);
  Put16(&local, 0x7000);
  Put16(&local, 0x553D);
  Put32(&local, static_cast<uint32_t>(crc));
  Put32(&local, 0xFFFFFFFF);
  Put32(&local, 0xFFFFFFFF);
  Put16(&local, 5);
  Put16(&local, 20);
  local += "z.bin";
  Put16(&local, 1);
  Put16(&local, 16);
  Put64(&local, size);
  Put64(&local, size);
  std::string records;
  Put32(&records, 0x02014B50);
  Put16(&records, 0x032D);
  Put16(&records, 45);
  Put16(&records, 0);
  Put16(&records, 0);
  Put16(&records, 0x7000);
  Put16(&records, 0x553D);
  Put32(&records, static_cast<uint32_t>(crc));
  Put32(&records, 0xFFFFFFFF);
  Put32(&records, 0xFFFFFFFF);
  Put16(&records, 5);
  Put16(&records, 20);
  Put16(&records, 0);
  Put16(&records, 0);
  Put16(&records, 0);
  Put32(&records, 0100644u << 16);
  Put32(&records, 0);
  records += "z.bin";
  Put16(&records, 1);
  Put16(&records, 16);
  Put64(&records, size);
  Put64(&records, size);
  const uint64_t cdOffset = local.size() + size;
  const uint64_t cdSize = records.size();
  Put32(&records, 0x06064B50);
  Put64(&records, 44);
  Put16(&records, 45);
  Put16(&records, 45);
  Put32(&records, 0);
  Put32(&records, 0);
  Put64(&records, 1);
  Put64(&records, 1);
  Put64(&records, cdSize);
  Put64(&records, cdOffset);
  Put32(&records, 0x07064B50);
  Put32(&records, 0);
  Put64(&records, cdOffset + cdSize);
  Put32(&records, 1);
  Put32(&records, 0x06054B50);
  Put16(&records, 0);
  Put16(&records, 0);
  Put16(&records, 1);
  Put16(&records, 1);
  Put32(&records, 0xFFFFFFFF);
  Put32(&records, 0xFFFFFFFF);
  Put16(&records, 0);
  // The zeros are a hole: the local header, the file grown past them, the records.
  ts::WriteFile(zip, local);
  ASSERT_TRUE(ts::SetLength(zip, static_cast<int64_t>(cdOffset)));
  {
    std::ofstream out(ts::FsPath(zip), std::ios::binary | std::ios::app);
    out.write(records.data(), static_cast<std::streamsize>(records.size()));
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(static_cast<int64_t>(cdOffset + records.size()), ts::SizeOf(zip));
  if (ts::AllocatedBytes(zip) > (int64_t{1} << 30)) GTEST_SKIP() << "the file system does not keep the file sparse";

  ASSERT_EQ(ZIP_OK, ZIP_AddEntries64(dir.Win("big.zip"), Sources({{u"new.bin", &kNew}}), 1));
  const std::string script =
      "import sys, zipfile, zlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "i = z.getinfo('new.bin')\n"
      "d = z.read(i)\n"
      "print(i.header_offset, len(d), '%08x' % zlib.crc32(d), z.getinfo('z.bin').file_size)\n";
  const ts::CommandResult py = ts::Run("python3 -c " + ts::Quote(script) + " " + ts::Quote(zip));
  char crcText[9];
  std::snprintf(crcText, sizeof crcText, "%08x", Crc(kNew));
  EXPECT_EQ(std::to_string(cdOffset) + " " + std::to_string(kNew.size()) + " " + crcText + " " +
                std::to_string(size) + "\n",
            py.out);
  const ts::CommandResult unzip = ts::Run("unzip -tqq " + ts::Quote(zip) + " new.bin");
  EXPECT_EQ(0, unzip.exitCode) << unzip.out;
  const ts::CommandResult sevenZip = ts::Run("7zz t -bso0 -bsp0 " + ts::Quote(zip) + " new.bin");
  EXPECT_EQ(0, sevenZip.exitCode) << sevenZip.out;

  // Removing the big entry brings the new one below 4 GiB: its header may
  // keep the ZIP64 field, and the archive loses its ZIP64 end record.
  ASSERT_EQ(ZIP_OK, ZIP_RemoveEntries64(dir.Win("big.zip"), {u"z.bin"}));
  EXPECT_LT(ts::SizeOf(zip), 1 << 20);
  EXPECT_FALSE(HasZip64End(ts::ReadFile(zip)));
  ExpectReadersAgree(zip, {{"new.bin", kNew}});
}

}  // namespace

// The 64-bit check takes every shape whole, names the entry it cannot find,
// and finds a local header that lost its signature, whether it checks the
// whole archive or that entry alone, while the entries beside it still pass.
TEST(ZipWideCheck, FindsADamagedLocalHeaderInEveryShape) {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  ts::TempDir dir;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.label);
    std::string zip = Pack(Members(shape.form), shape.zip64End);
    ts::WriteFile(dir.Posix("a.zip"), zip);
    EXPECT_EQ(ZIP_OK, ZIP_CheckArchive64(dir.Win("a.zip"), u"", 1));
    EXPECT_EQ(ZIP_OK, ZIP_CheckArchive64(dir.Win("a.zip"), u"c.txt", 1));
    EXPECT_EQ(ZIP_ERR_ENTRY_NOT_FOUND, ZIP_CheckArchive64(dir.Win("a.zip"), u"missing.txt", 1));
    size_t c = 0;
    for (int k = 0; k < 3; ++k) c = zip.find(std::string("\x50\x4B\x03\x04", 4), c + 1);
    ASSERT_EQ("c.txt", zip.substr(c + 30, 5));
    zip[c] = 'X';
    ts::WriteFile(dir.Posix("a.zip"), zip);
    EXPECT_EQ(ZIP_ERR_SIGNATURE, ZIP_CheckArchive64(dir.Win("a.zip"), u"", 1));
    EXPECT_EQ(ZIP_ERR_SIGNATURE, ZIP_CheckArchive64(dir.Win("a.zip"), u"c.txt", 1));
    EXPECT_EQ(ZIP_OK, ZIP_CheckArchive64(dir.Win("a.zip"), u"a.txt", 1));
  }
}

// An addition of thousands of entries to an archive grows its directory by
// thousands of headers in one edit; the journal's plan check takes it, and
// so does every reader.
TEST(ZipWideEditCount, ThousandsOfNewEntriesInOneEdit) {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  const std::vector<Member> members = Members(Form::kPlain);
  const std::string zip = dir.Posix("a.zip");
  ts::WriteFile(zip, Pack(members, false));
  Model model = ModelOf(members);
  std::vector<std::u16string> names;
  std::vector<std::pair<std::u16string, const std::string*>> items;
  const std::string small(100, 'q');
  for (int i = 0; i < 5000; ++i) names.push_back(u"many/f" + TextFromUtf8(std::to_string(i)) + u".txt");
  for (const auto& n : names) items.push_back({n, &small});
  ASSERT_EQ(ZIP_OK, ZIP_AddEntries64(dir.Win("a.zip"), Sources(items), 1));
  for (const auto& n : names) model = Added(model, TextToUtf8(n), small);
  ExpectReadersAgree(zip, model);
}

namespace {

// Per entry, as the local header and the central one say: flags, DOS time
// and date, CRC-32 and both sizes; "agree" when they say the same, and the
// local header's fields in either case ("name flags date time crc csize usize").
std::string LocalAgainstCentral(const std::string& zip) {
  static const char kScript[] = R"PY(
import struct, sys, zipfile
b = open(sys.argv[1], 'rb').read()
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        at = i.header_offset
        sig, _, flags, _, t, d, crc, cs, us = struct.unpack('<IHHHHHIII', b[at:at + 26])
        central = (flags == i.flag_bits and (d, t) == ((i.date_time[0] - 1980) << 9 | i.date_time[1] << 5 |
                   i.date_time[2], i.date_time[3] << 11 | i.date_time[4] << 5 | i.date_time[5] // 2) and
                   crc == i.CRC and cs == i.compress_size and us == i.file_size)
        print(sig == 0x04034b50 and central and 'agree' or 'DIFFER', flags & 0x808, d, t)
)PY";
  return ts::Run("python3 -c " + ts::Quote(kScript) + " " + ts::Quote(zip)).out;
}

std::string Incompressible(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  return s;
}

}  // namespace

// The date and UTF-8 flag of thousands of new entries go into both their
// headers with the CRC and sizes of their descriptors, the local headers
// patched in runs of the temporary archive as long as the edit's chunk:
// small chunks, so that runs end at many places (inside headers too), and
// entries larger than a run among them; and the default chunk.
TEST(ZipWideEditCount, EveryNewLocalHeaderAgreesWithItsCentralOne) {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  for (const int64_t chunk : {int64_t{4099}, int64_t{65536}, int64_t{0}}) {
    SCOPED_TRACE(chunk);
    ZIP_SetEditChunkForTest(chunk);
    const size_t size = 90 + static_cast<size_t>(chunk % 61);
    ts::TempDir dir;
    ts::ScopedTempFolder temp(dir);
    std::vector<std::string> data;
    std::vector<std::u16string> names;
    for (uint32_t i = 0; i < 7000; ++i) {
      data.push_back(Incompressible(i % 3000 == 2999 ? 0x18000 * (i / 3000 + 1) : size + (i * 37) % 101, i));
      names.push_back((i % 1000 == 1 ? u"\u00fcber/f" : u"many/f") + TextFromUtf8(std::to_string(i)) +
                      u".bin");
    }
    std::vector<std::pair<std::u16string, const std::string*>> items;
    for (size_t i = 0; i < names.size(); ++i) items.push_back({names[i], &data[i]});
    const std::string zip = dir.Posix("a.zip");
    ASSERT_EQ(ZIP_OK, ZIP_AddEntries64(dir.Win("a.zip"), Sources(items), 1));

    const std::string dates = LocalAgainstCentral(zip);
    std::string expected;
    for (size_t i = 0; i < names.size(); ++i)
      // 2022-09-29 14:30:58 in DOS form; bit 3 (descriptor) always, bit 11 for the names with "\u00fc".
      expected += std::string("agree ") + (i % 1000 == 1 ? "2056" : "8") + " 21821 29661\n";
    EXPECT_EQ(expected, dates);
    Model model;
    for (size_t i = 0; i < names.size(); ++i) model.emplace_back(TextToUtf8(names[i]), data[i]);
    ExpectReadersAgree(zip, model);
    EXPECT_TRUE(temp.Files().empty());
  }
  ZIP_SetEditChunkForTest(0);
}

// With an opener, the module reads the files from the handles it is given
// (the paths of the sources name nothing) and dates each entry as the
// opener says. A refusal anywhere leaves the target as it was (or not made),
// after the opener has been asked for every file, and leaves no temporary
// archive.
TEST(ZipWideAddOpener, ReadsTheHandlesGivenAndARefusalWritesNothing) {
  CMLOG_SetLogLevel(-1, u"packer_zip");
  struct Case {
    const char* label;
    bool existing;
    int refuse;  // the index refused, -1: none
  };
  for (const Case& t :
       {Case{"new archive", false, -1}, Case{"existing archive", true, -1},
        Case{"new archive, second refused", false, 1}, Case{"existing archive, last refused", true, 2}}) {
    SCOPED_TRACE(t.label);
    ts::TempDir dir;
    ts::ScopedTempFolder temp(dir);
    const std::vector<Member> members = Members(Form::kPlain);
    const std::string zip = dir.Posix("a.zip");
    Model model;
    if (t.existing) {
      ts::WriteFile(zip, Pack(members, false));
      model = ModelOf(members);
    }
    const std::string before = t.existing ? ts::ReadFile(zip) : "";
    std::vector<ZipAddSource> sources(3);
    std::vector<std::string> contents;
    for (int i = 0; i < 3; ++i) {
      contents.push_back("content of file " + std::to_string(i) + std::string(40 * i, 'x'));
      ts::WriteFile(dir.Posix("real" + std::to_string(i)), contents.back());
      sources[i].SourceFile = dir.Win("nothing-here" + std::to_string(i));
      sources[i].Name = u"opened/f" + TextFromUtf8(std::to_string(i));
    }
    std::vector<size_t> asked;
    const ZipAddOpener opener = [&](size_t index, FileInfo* info, int32_t* date) -> FileHandle {
      asked.push_back(index);
      if (static_cast<int>(index) == t.refuse) return kNoFile;
      *date = ZIP_MakeDate(2001, 2, 3, 4, 5, 6 + 2 * static_cast<int>(index));
      return FileOpenRegularRead(dir.Win("real" + std::to_string(index)), info);
    };
    const int32_t status = ZIP_AddEntries64(dir.Win("a.zip"), sources, 1, opener);
    EXPECT_EQ((std::vector<size_t>{0, 1, 2}), asked);
    EXPECT_TRUE(temp.Files().empty());
    const ts::CommandResult beside = ts::Run("ls " + ts::Quote(dir.path()) + " | grep -c _AddFileTemp-");
    EXPECT_EQ("0\n", beside.out);
    if (t.refuse >= 0) {
      EXPECT_EQ(ZIP_ERR_ADDELEMENT, status);
      if (t.existing)
        EXPECT_EQ(before, ts::ReadFile(zip));
      else
        EXPECT_NE(0, access(zip.c_str(), F_OK));
      continue;
    }
    ASSERT_EQ(ZIP_OK, status);
    for (int i = 0; i < 3; ++i) model = Added(model, "opened/f" + std::to_string(i), contents[i]);
    ExpectReadersAgree(zip, model);
    const ts::CommandResult dates = ts::Run(
        "python3 -c 'import sys, zipfile; [print(i.filename, i.date_time) for i in "
        "zipfile.ZipFile(sys.argv[1]).infolist() if i.filename.startswith(\"opened/\")]' " +
        ts::Quote(zip));
    EXPECT_EQ(
        "opened/f0 (2001, 2, 3, 4, 5, 6)\nopened/f1 (2001, 2, 3, 4, 5, 8)\nopened/f2 (2001, 2, 3, 4, 5, "
        "10)\n",
        dates.out);
  }
}
