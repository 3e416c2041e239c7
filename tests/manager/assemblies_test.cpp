#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
#include "platform/version_info.h"

namespace {

// The assemblies of the plug-in folder carry readable file versions (the
// update check compares the tools library's); the plug-in's own carry the
// product version of the top CMakeLists.txt.
TEST(ManagedAssemblies, CarryTheirFileVersions) {
  const std::pair<const char*, std::array<uint16_t, 4>> cases[] = {
      {"RevividAzado.dll", {1, 0, 0, 1}},
      {"VOzereZuvadera.Managed.dll", {ZOP_PRODUCT_VERSION_PARTS}},  // the product version
      {"DereverOrazor.exe", {ZOP_PRODUCT_VERSION_PARTS}},
      {"Microsoft.mshtml.dll", {7, 0, 3300, 0}},
  };
  for (const auto& [file, version] : cases) {
    zop::platform::VersionRecord record;
    const auto path = std::filesystem::path(ZOP_TEST_PLUGIN_DIR) / file;
    ASSERT_TRUE(zop::platform::ReadVersionRecord(zop::platform::FromUtf8(path.string()), record)) << file;
    EXPECT_EQ(record.fileVersion, version) << file;
  }
}

}  // namespace
