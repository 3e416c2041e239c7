// Shared set-up of the managed-side tests: the runtime started on the plug-in
// folder of the build, the fixture assembly, and throw-away plug-in folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "manager/compiler.h"
#include "manager/invoke.h"
#include "manager/managed_runtime.h"
#include "manager/source_decoding.h"
#include "tests/common/plugin_folder.h"

namespace zop::test {

inline void StartRuntimeOrFail() {
  ASSERT_TRUE(managed::StartRuntime(ZOP_TEST_PLUGIN_DIR)) << "runtime on " << ZOP_TEST_PLUGIN_DIR;
}

inline MonoAssembly* Fixtures() {
  static MonoAssembly* fixtures = managed::LoadAssemblyFrom(ZOP_TEST_FIXTURES);
  return fixtures;
}

// A new instance of ZopsterNamespace.<name> from the fixture assembly.
inline managed::GcHandle Fixture(const char* name) {
  managed::GcUnsafeScope unsafe;
  return managed::GcHandle(managed::CreateInstance(Fixtures(), "ZopsterNamespace", name));
}

// A plug-in folder of its own holding the libraries zopsters compile against,
// with the icons folder made.
class PluginFolder : public testing::PluginFolderCopy {
 public:
  PluginFolder() : PluginFolderCopy("zop-plugin") { std::filesystem::create_directories(layout::IconsFolder(path())); }
};

}  // namespace zop::test
