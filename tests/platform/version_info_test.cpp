/*
 * Checks ReadVersionRecord, which fills a VersionRecord with named strings and fixed file and
 * product versions. The cases read a native test module, read an assembly that mcs compiles during
 * the test, feed truncated copies of that assembly, and give it files that hold no record. A file
 * that is refused must return false and leave the record passed in unchanged.
 */
#include "platform/version_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/text.h"
#include "tests/common/files.h"

namespace zop::platform {
namespace {

using Version = std::array<uint16_t, 4>;

// ZOP_TEST_VERSIONED_MODULE comes from the build; the record must give these strings, including
// one with a non-ASCII character and one that is empty, and both fixed versions.
TEST(VersionInfo, ReadsTheRecordOfANativeModule) {
  VersionRecord r;
  ASSERT_TRUE(ReadVersionRecord(U16(ZOP_TEST_VERSIONED_MODULE), r));
  EXPECT_EQ(r.strings[u"ProductName"], u"Test Product");
  EXPECT_EQ(r.strings[u"CompanyName"], u"Test Company");
  EXPECT_EQ(r.strings[u"OriginalFilename"], u"libzop_test_versioned.so");
  EXPECT_EQ(r.strings[u"Comments"], u"comment \u00e9");
  EXPECT_EQ(r.strings[u"PrivateBuild"], u"");
  EXPECT_EQ(r.fileVersion, (Version{1, 0, 1, 3}));
  EXPECT_EQ(r.productVersion, (Version{2, 3, 4, 5}));
}

TEST(VersionInfo, ReadsTheVersionResourceOfAManagedAssembly) {
  // Without mcs on PATH the test is skipped rather than failed.
  if (std::system("command -v mcs >/dev/null 2>&1") != 0) GTEST_SKIP() << "mcs is not installed";
  testing::TempFolder temp;
  const std::string source = temp.path() + "/Versioned.cs";
  // AssemblyTitle must come back as FileDescription and AssemblyDescription as Comments, and the
  // informational version "9.8.7" becomes both ProductVersion and productVersion {9, 8, 7, 0},
  // with the missing fourth part read as 0.
  std::ofstream(source) << "using System.Reflection;\n"
                           "[assembly: AssemblyTitle(\"Test Title\")]\n"
                           "[assembly: AssemblyProduct(\"Test Product\")]\n"
                           "[assembly: AssemblyCompany(\"Test Company\")]\n"
                           "[assembly: AssemblyFileVersion(\"1.2.3.4\")]\n"
                           "[assembly: AssemblyVersion(\"5.6.7.8\")]\n"
                           "[assembly: AssemblyInformationalVersion(\"9.8.7\")]\n"
                           "[assembly: AssemblyDescription(\"Caf\\u00e9\")]\n"
                           "public class Versioned {}\n";
  const std::string assembly = temp.path() + "/Versioned.dll";
  ASSERT_EQ(std::system(("mcs -nologo -target:library -out:" + assembly + " " + source + " >/dev/null").c_str()), 0);
  VersionRecord r;
  ASSERT_TRUE(ReadVersionRecord(U16(assembly), r));
  EXPECT_EQ(r.strings[u"ProductName"], u"Test Product");
  EXPECT_EQ(r.strings[u"CompanyName"], u"Test Company");
  EXPECT_EQ(r.strings[u"FileDescription"], u"Test Title");
  EXPECT_EQ(r.strings[u"FileVersion"], u"1.2.3.4");
  EXPECT_EQ(r.strings[u"ProductVersion"], u"9.8.7");
  EXPECT_EQ(r.strings[u"Comments"], u"Caf\u00e9");
  EXPECT_EQ(r.strings[u"OriginalFilename"], u"Versioned.dll");
  EXPECT_EQ(r.fileVersion, (Version{1, 2, 3, 4}));
  EXPECT_EQ(r.productVersion, (Version{9, 8, 7, 0}));

  // Every cut of the file is refused or read without stepping outside it.
  std::ifstream in(assembly, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every prefix at steps of 61 bytes is written and read; the result is ignored, since the only
  // requirement is that no read goes outside the shortened file.
  for (size_t n = 0; n < bytes.size(); n += 61) {
    std::ofstream(temp.path() + "/cut.dll", std::ios::binary | std::ios::trunc) << bytes.substr(0, n);
    VersionRecord cut;
    ReadVersionRecord(U16(temp.path() + "/cut.dll"), cut);
  }
}

TEST(VersionInfo, FilesWithoutARecordAreRefused) {
  testing::TempFolder temp;
  // A 64-byte header: the seven given bytes followed by 57 zeros.
  const std::string elfHeader = std::string(
                                    "\x7f"
                                    "ELF\x02\x01\x01",
                                    7) +
                                std::string(57, '\0');
  std::string hugeSections = elfHeader;
  hugeSections[0x28] = '\x40';  // section table right after the header...
  hugeSections[0x3A] = '\x40';  // ...of 64-byte entries...
  hugeSections[0x3C] = '\xff';  // ...far more of them than the file holds
  hugeSections[0x3D] = '\xff';
  // Each of these files must be refused.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", std::string(200, 'x')},
      {"bare elf header", elfHeader},
      {"elf with impossible section table", hugeSections},
      {"mz without pe", "MZ" + std::string(200, '\0')},
      {"mz with wild pe offset", "MZ" + std::string(58, '\0') + "\xff\xff\xff\x7f" + std::string(100, '\0')},
  };
  for (const auto& [pName, content] : cases) {
    const std::string path = temp.path() + "/f";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    VersionRecord r;
    // A sentinel entry shows whether a refused read touched the record.
    r.strings[u"kept"] = u"yes";
    EXPECT_FALSE(ReadVersionRecord(U16(path), r)) << pName;
    EXPECT_EQ(r.strings[u"kept"], u"yes") << pName;
  }
  VersionRecord r;
  // A path that does not exist is refused as well.
  EXPECT_FALSE(ReadVersionRecord(U16(temp.path() + "/missing"), r));
  // A module built without a record.
  EXPECT_FALSE(ReadVersionRecord(u"/proc/self/exe", r));
}

}  // namespace
}  // namespace zop::platform
