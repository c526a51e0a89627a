// Entries whose data descriptor is found only past a first candidate that
// fails: an unsigned descriptor with a later entry's signed one ahead of the
// next record, and a stored archive inside an entry. The engine must locate
// each entry's own descriptor, so that replacing it works and the result is
// accepted by readers written elsewhere.
#include <string>

#include "modules/packer_zip/packer_zip.h"
#include "platform/paths.h"
#include "support/zip_corpus.h"
#include "zip_edit_fixture.h"

namespace {

constexpr int32_t kDate = 1664461858;  // 2022-09-29 14:30:58

int32_t AddMemory(const std::string& zip, const std::string& data, const std::u16string& name) {
  return _ZIP_AddFileFromX(PathFromPosix(zip), reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<int32_t>(data.size()), u"", name, kNoFile, kDate);
}

ts::FixtureEntry Described(const std::string& name, const std::string& data, ts::Descriptor kind) {
  ts::FixtureEntry e = ts::Stored(name, data);
  e.descriptor = kind;
  return e;
}

// Replaces `victim` with new data and checks every entry's content and the
// verdicts of unzip, 7-Zip and Python.
void ReplaceAndCheck(const std::string& target, const std::string& victim,
                     const std::vector<std::pair<std::string, std::string>>& others) {
  const std::string fresh = "replaced content of " + victim + "\n";
  ASSERT_EQ(ZIP_OK, AddMemory(target, fresh, TextFromUtf8(victim)));
  const zt::ReaderVerdicts v = zt::OutsideReaders(target);
  EXPECT_TRUE(v.unzip) << v.details;
  EXPECT_TRUE(v.sevenZip) << v.details;
  EXPECT_TRUE(v.python) << v.details;
  EXPECT_EQ(fresh, zt::PythonRead(target, victim));
  for (const auto& [name, data] : others) EXPECT_EQ(data, zt::PythonRead(target, name)) << name;
}

TEST(ZipDescriptor, EntriesWithUnsignedDescriptorsBeforeASignedOneCanBeReplaced) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  ts::FixtureArchive a;
  a.entries.push_back(Described("first.txt", "first, unsigned descriptor\n", ts::Descriptor::kUnsigned));
  a.entries.push_back(Described("second.txt", "second, unsigned descriptor\n", ts::Descriptor::kUnsigned));
  const std::string target = dir.Posix("unsigned-then-signed.zip");
  ts::WriteFile(target, ts::BuildZip(a));
  // libarchive's writer puts a signed descriptor behind the appended entry.
  ASSERT_EQ(ZIP_OK, AddMemory(target, "third, signed descriptor\n", u"third.txt"));
  const std::string bytes = ts::ReadFile(target);
  ASSERT_NE(std::string::npos, bytes.find(std::string("PK\x07\x08", 4))) << "the appended entry is signed";

  for (const char* victim : {"first.txt", "second.txt"}) {
    SCOPED_TRACE(victim);
    ts::WriteFile(target, bytes);
    std::vector<std::pair<std::string, std::string>> others = {{"third.txt", "third, signed descriptor\n"}};
    if (std::string(victim) != "first.txt") others.push_back({"first.txt", "first, unsigned descriptor\n"});
    if (std::string(victim) != "second.txt")
      others.push_back({"second.txt", "second, unsigned descriptor\n"});
    ReplaceAndCheck(target, victim, others);
  }
}

TEST(ZipDescriptor, AStoredArchiveWithDescriptorsInsideAnEntryCanBeReplaced) {
  ts::TempDir dir;
  ts::ScopedTempFolder temp(dir);
  ts::FixtureArchive inner;
  inner.entries.push_back(Described("a.txt", "inner a\n", ts::Descriptor::kSigned));
  inner.entries.push_back(Described("b.txt", "inner b\n", ts::Descriptor::kUnsigned));
  inner.entries.push_back(Described("c.txt", "inner c\n", ts::Descriptor::kSigned));
  const std::string innerBytes = ts::BuildZip(inner);

  const struct {
    const char* label;
    ts::Descriptor outer;
  } rows[] = {
      {"the holding entry's descriptor is signed", ts::Descriptor::kSigned},
      {"the holding entry's descriptor is unsigned", ts::Descriptor::kUnsigned},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ts::FixtureArchive a;
    a.entries.push_back(Described("inner.zip", innerBytes, row.outer));
    a.entries.push_back(Described("after.txt", "behind the stored archive\n", row.outer));
    const std::string target = dir.Posix("stored-archive.zip");
    ts::WriteFile(target, ts::BuildZip(a));
    ASSERT_EQ(innerBytes, zt::PythonRead(target, "inner.zip"));
    ReplaceAndCheck(target, "inner.zip", {{"after.txt", "behind the stored archive\n"}});
  }
}

}  // namespace
