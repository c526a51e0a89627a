// The corpus itself: every archive it calls usable is accepted by the outside
// readers, and the hand-made ones hold what their labels say.
#include "support/zip_corpus.h"

#include <gtest/gtest.h>

#include "modules/packer_zip/packer_zip.h"

namespace {

TEST(ZipCorpus, UsableArchivesPassOutsideReaders) {
  ts::TempDir dir;
  const auto corpus = ts::MakeZipCorpus(dir);
  // Without a lower bound, an empty corpus would pass the loop below unchecked.
  ASSERT_GE(corpus.size(), 16u);
  for (const auto& c : corpus) {
    SCOPED_TRACE(c.name);
    // Archives with an expected error in either status are damaged or unsupported by design, so
    // outside readers are not asked about them.
    if (c.listStatus != ZIP_OK || c.entryStatus != ZIP_OK) continue;
    // unzip exits with a warning status on an archive without entries, which would look like a
    // failure here. Python's checks still cover that case.
    if (c.entries > 0) {
      const auto unzip = ts::Run("unzip -tq " + ts::Quote(c.path));
      EXPECT_EQ(0, unzip.exitCode) << unzip.out;
    }
    EXPECT_EQ("", ts::PythonZipTest(c.path));
    std::vector<ts::PyZipEntry> listed;
    std::string error;
    ASSERT_TRUE(ts::PythonZipList(c.path, &listed, &error)) << error;
    EXPECT_EQ(static_cast<size_t>(c.entries), listed.size());
  }
}

TEST(ZipCorpus, WritersProduceTheFeaturesTheTestsRelyOn) {
  ts::TempDir dir;
  for (const auto& c : ts::MakeZipCorpus(dir)) {
    SCOPED_TRACE(c.name);
    const bool expectDescriptors = c.name == "infozip-stream" || c.name == "infozip-stdin" ||
                                   c.name == "python-stream" || c.name == "bsdtar" ||
                                   c.name == "hand-unsigned-descriptors";
    // Equality checks both directions: a listed archive must have descriptors, and an unlisted one
    // must not gain them.
    EXPECT_EQ(expectDescriptors, c.descriptors);
  }
}

}  // namespace
