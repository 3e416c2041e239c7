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

// A plug-in folder of its own holding the libraries zopsters compile against.
class PluginFolder {
public:
    PluginFolder() {
        static int serial = 0;
        m_path = std::filesystem::temp_directory_path() /
                 ("zop-plugin-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::create_directories(m_path / "Zopsters" / "Icons");
        for (const char* f : {"RevividAzado.dll", "DereverOrazor.exe", "Microsoft.mshtml.dll", "VOzereZuvadera.Compiler.exe"})
            std::filesystem::copy_file(std::filesystem::path(ZOP_TEST_PLUGIN_DIR) / f, m_path / f);
    }
    ~PluginFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace zop::test
