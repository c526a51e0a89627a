// Feeds every stored input of every fuzz target (fuzz/corpus/<target>/: the
// seeds and the cases that once broke something) to the target, compiled
// without libFuzzer, so that a plain or sanitizer build of the tests catches
// a regression without a fuzzing run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "targets.h"

namespace fs = std::filesystem;

namespace fz {
// Names the target in test listings instead of dumping its bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }
}  // namespace fz

namespace {

std::vector<fs::path> CorpusOf(const std::string& target) {
  std::vector<fs::path> files;
  const fs::path dir = fs::path(TL_FUZZ_CORPUS_DIR) / target;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

class Replay : public ::testing::TestWithParam<fz::Target> {};

TEST_P(Replay, EveryStoredInputHoldsItsInvariants) {
  fz::Init();
  const std::vector<fs::path> files = CorpusOf(GetParam().name);
  ASSERT_FALSE(files.empty()) << "no stored inputs for " << GetParam().name;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    // A broken invariant aborts the program with the input's name above it.
    fprintf(stderr, "replay %s\n", file.filename().c_str());
    EXPECT_EQ(0, GetParam().fn(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(fz::kTargets),
                         [](const ::testing::TestParamInfo<fz::Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
