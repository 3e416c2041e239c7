// Unpacking archives from the network: relative paths kept, existing files
// replaced, and nothing written outside the folder whatever the archive says.
#include <sys/stat.h>

#include "tests/update/update_fixture.h"
#include "update/zip_extract.h"

namespace zop::updatetest {
namespace {

using update::ExtractAll;
using update::ExtractLimits;
using update::ExtractResult;

// Each test gets a fresh root holding an empty target folder, with outside.txt beside that folder
// as the file an escaping entry would hit.
class ZipExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and different tests out of each
    // other's folders.
    root = fs::temp_directory_path() / ("zop-zip-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier interrupted run left before target is created.
    fs::remove_all(root);
    target = root / "target";
    fs::create_directories(target);
    WriteFile(root / "outside.txt", "keep");
  }
  void TearDown() override { fs::remove_all(root); }

  // Writes the MakeZip bytes to root/a.zip, outside target so the archive never counts as
  // extracted content. It then unpacks into target, with default limits unless others are given.
  ExtractResult Extract(const std::vector<ZipEntry>& entries, const ExtractLimits& limits = {}) {
    WriteFile(root / "a.zip", MakeZip(entries));
    return ExtractAll(root / "a.zip", target, limits);
  }

  fs::path root, target;
};

TEST_F(ZipExtract, EntriesLandUnderTheirPathsReplacingFiles) {
  WriteFile(target / "A.cs", "old");
  // The entries cover a replaced file, an explicit folder, a nested path whose folders are
  // implied, a backslash separator and a "./" prefix. The checks show the backslash becomes a
  // folder separator and the "./" is dropped.
  ASSERT_EQ(Extract({{"A.cs", "new A"}, {"sub/", ""}, {"sub/deeper/B.cs", "B"}, {"win\\C.cs", "C"}, {"./D.cs", "D"}}),
            ExtractResult::Ok);
  EXPECT_EQ(ReadFile(target / "A.cs"), "new A");
  EXPECT_EQ(ReadFile(target / "sub/deeper/B.cs"), "B");
  EXPECT_EQ(ReadFile(target / "win/C.cs"), "C");
  EXPECT_EQ(ReadFile(target / "D.cs"), "D");
  // No temporary file is left beside the results.
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 4);
}

TEST_F(ZipExtract, UnsafeArchivesWriteNothingAtAll) {
  // Every case puts a harmless entry before the bad one. An empty target afterwards therefore
  // shows the whole archive is refused before anything is written.
  const struct {
    const char* what;
    std::vector<ZipEntry> entries;
  } kCases[] = {
      {"parent path", {{"good.cs", "g"}, {"../outside.txt", "overwritten"}}},
      {"nested parent path", {{"good.cs", "g"}, {"sub/../../outside.txt", "overwritten"}}},
      {"windows parent path", {{"good.cs", "g"}, {"..\\outside.txt", "overwritten"}}},
      {"absolute path", {{"good.cs", "g"}, {"/tmp/zop-absolute.txt", "x"}}},
      {"symbolic link", {{"good.cs", "g"}, {"link", "../outside.txt", S_IFLNK | 0777}}},
      {"device", {{"good.cs", "g"}, {"dev", "", S_IFCHR | 0644}}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Extract(c.entries), ExtractResult::Refused) << c.what;
    // Nothing from the earlier harmless entry may remain, and target is still empty for the next
    // case.
    EXPECT_TRUE(fs::is_empty(target)) << c.what;
    EXPECT_EQ(ReadFile(root / "outside.txt"), "keep") << c.what;
  }
  // The absolute entry must not have been created anywhere; this is checked once, after all the
  // cases.
  EXPECT_FALSE(fs::exists("/tmp/zop-absolute.txt"));
}

TEST_F(ZipExtract, ALinkAlreadyInTheFolderIsNeitherFollowedNorWrittenThrough) {
  // target/sub points at root, so following it would turn "sub/outside.txt" into root/outside.txt.
  fs::create_directory_symlink(root, target / "sub");
  fs::create_symlink(root / "outside.txt", target / "file.cs");
  // The result is WriteFailed, not Refused: the entry's name itself is fine, and only the link on
  // the way stops it.
  EXPECT_EQ(Extract({{"sub/outside.txt", "through the link"}}), ExtractResult::WriteFailed);
  // A file entry named like an existing link replaces the link with a regular file instead of
  // writing into the link's target.
  EXPECT_EQ(Extract({{"file.cs", "replaces the link"}}), ExtractResult::Ok);
  EXPECT_EQ(ReadFile(root / "outside.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(target / "file.cs"));
  EXPECT_EQ(ReadFile(target / "file.cs"), "replaces the link");
}

TEST_F(ZipExtract, DamagedAndOversizedArchives) {
  // 5000 + 1 = 5001 bytes of data exceeds the 4096-byte total limit below, and two entries exceed
  // the limit of one.
  const std::string good = MakeZip({{"A.cs", std::string(5000, 'a')}, {"B.cs", "b"}});
  const struct {
    const char* what;
    std::string bytes;
    ExtractResult expected;
  } kCases[] = {
      {"truncated", good.substr(0, good.size() / 2), ExtractResult::Unreadable},
      {"end cut off", good.substr(0, good.size() - 10), ExtractResult::Unreadable},
      {"not a zip", "<html>error page</html>", ExtractResult::Unreadable},
      {"empty file", "", ExtractResult::Unreadable},
  };
  for (const auto& c : kCases) {
    WriteFile(root / "bad.zip", c.bytes);
    // ExtractAll is called directly here so that raw damaged bytes reach it unchanged.
    EXPECT_EQ(ExtractAll(root / "bad.zip", target), c.expected) << c.what;
    EXPECT_TRUE(fs::is_empty(target)) << c.what;
  }

  ExtractLimits small;
  small.nMaxTotalBytes = 4096;
  WriteFile(root / "big.zip", good);
  EXPECT_EQ(ExtractAll(root / "big.zip", target, small), ExtractResult::TooLarge);
  // Resetting to the defaults leaves only the entry count limited.
  small = {};
  small.nMaxEntries = 1;
  EXPECT_EQ(ExtractAll(root / "big.zip", target, small), ExtractResult::TooLarge);
  // Neither over-limit run wrote anything.
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
}  // namespace zop::updatetest
