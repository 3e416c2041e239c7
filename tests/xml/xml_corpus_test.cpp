// Replays the fuzzer's seed corpus and every input that once broke the parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/xml/xml_walk.h"

namespace zop {
namespace {

// Every regular file whose name does not start with a dot, in both folders under ZOP_XML_FUZZ_DIR,
// goes through the fuzzer's Walker. The Walker must leave its problem text empty.
TEST(XMLCorpusTest, SeedsAndRegressionsParseSoundly) {
  int files = 0;
  for (const char* sub : {"corpus", "regressions"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(ZOP_XML_FUZZ_DIR) / sub)) {
      if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
      SCOPED_TRACE(entry.path().string());
      std::ifstream in(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      xmlfuzz::Walker w;
      w.Run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      EXPECT_EQ(w.problem, "");
      ++files;
    }
  }
  // Fails when the folders were wrong or empty, which would otherwise let the loop pass with no
  // files.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace zop
