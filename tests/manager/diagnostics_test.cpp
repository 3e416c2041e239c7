// What the managed glue tells the trace: the class or method missing from the
// plug-in's managed assembly, and the type and message of a managed exception
// that a call swallows. Also checks that the managed declarations of the
// callback calls and the native list agree.
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "manager/zop_interface_calls.h"
#include "platform/debug_output.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "managed_support.h"
#include "support/tracer.h"

namespace zop::test {
namespace {

namespace fs = std::filesystem;

// The process's tracer at the debug level (3), writing to the debugger
// output only, over a registry in a throw-away folder; every line is kept.
class TraceLines {
 public:
  TraceLines() {
    m_root = fs::temp_directory_path() / ("zop-diag-" + std::to_string(::getpid()));
    fs::create_directories(m_root);
    ::setenv("ZOP_REGISTRY_DIR", (m_root / "registry").c_str(), 1);
    constexpr char16_t kBase[] = u"Software\\Norvane\\ZopManagedTests";
    platform::UniqueKey key;
    const std::u16string strKey = std::u16string(kBase) + u"\\Tracer";
    EXPECT_EQ(platform::RegCreateKeyEx(HKEY_CURRENT_USER, strKey.c_str(), platform::KEY_ALL_ACCESS, key.put(), nullptr),
              0);
    for (const auto& [name, value] : {std::pair{u"TraceLevel", 3u}, std::pair{u"TraceDestination", 1u}}) {
      platform::RegSetValueEx(key.get(), name, platform::REG_DWORD, reinterpret_cast<const uint8_t*>(&value),
                              sizeof value);
    }
    platform::SetDebugOutputCapture([this](std::u16string_view text) {
      std::lock_guard lock(m_lock);
      m_lines.push_back(platform::ToUtf8(text));
    });
    EXPECT_EQ(TracerHolder().GetSingleton(&m_tracer), Z_OK);
    EXPECT_EQ(m_tracer->Initialize(u"managed_tests.log", HKEY_CURRENT_USER, kBase, 0, nullptr, 1), Z_OK);
  }
  ~TraceLines() {
    platform::SetDebugOutputCapture({});
    if (m_tracer != nullptr) TracerHolder().ReleaseSingleton(m_tracer);
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  // Whether some line holds the text.
  bool Has(const std::string& text) {
    std::lock_guard lock(m_lock);
    for (const std::string& line : m_lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() {
    std::lock_guard lock(m_lock);
    std::string all;
    for (const std::string& line : m_lines) all += line;
    return all;
  }

 private:
  fs::path m_root;
  INvTracer* m_tracer = nullptr;
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

// A plug-in assembly that has Reflection.InvokeMember but not Resolve, and
// lacks the compiler and resolver classes.
TEST(ManagedDiagnostics, MissingClassesAndMethodsAreNamed) {
  TraceLines trace;
  StartRuntimeOrFail();
  const PluginFolder folder;
  const fs::path source = folder.path() / "partial.cs";
  std::ofstream(source) << "public class ZOPInterface { }\n"
                           "namespace VOzereZuvadera { public static class Reflection {\n"
                           "  public static object InvokeMember(object t, string n, object[] a) { return null; } } }\n";
  const fs::path output = folder.path() / "Partial.Managed.dll";
  const std::string command =
      std::string(ZOP_TEST_MCS) + " -nologo -target:library -out:" + output.string() + " " + source.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  MonoAssembly* partial = managed::LoadAssemblyFrom(output);
  ASSERT_NE(partial, nullptr);

  managed::PluginAssembly found;
  EXPECT_FALSE(managed::FindPluginMembers(mono_assembly_get_image(partial), &found));
  EXPECT_EQ(found.image, nullptr);  // left as it was
  EXPECT_TRUE(trace.Has("lacks the method VOzereZuvadera.Reflection::Resolve with 3 parameters")) << trace.All();
  EXPECT_TRUE(trace.Has("lacks the class VOzereZuvadera.ZopsterCompiler")) << trace.All();
  EXPECT_TRUE(trace.Has("lacks the class VOzereZuvadera.AssemblyResolver")) << trace.All();
  EXPECT_FALSE(trace.Has("InvokeMember")) << trace.All();
  EXPECT_FALSE(trace.Has("lacks the class ZOPInterface")) << trace.All();

  // The real assembly has everything.
  EXPECT_TRUE(managed::FindPluginMembers(managed::Plugin()->image, &found));
  EXPECT_EQ(found.resolve, managed::Plugin()->resolve);
}

// Both roads of a reflective call (the remembered direct call and the
// reference call through Type.InvokeMember, which wraps what it catches)
// trace the exception the zopster threw, not a wrapper.
TEST(ManagedDiagnostics, AManagedExceptionsTypeAndMessageReachTheTrace) {
  TraceLines trace;
  StartRuntimeOrFail();
  const auto target = Fixture("overloads");
  ASSERT_TRUE(target);
  const managed::ManagedArg direct[] = {managed::ManagedArg::Str(u"direct boom")};
  const managed::ManagedArg general[] = {managed::ManagedArg::Str(u"general boom")};
  {
    managed::GcUnsafeScope unsafe;
    EXPECT_EQ(managed::InvokeMember(target.Target(), u"Throws", direct).kind, managed::ManagedValue::Kind::None);
    EXPECT_EQ(managed::InvokeMemberUncached(target.Target(), u"Throws", general).kind,
              managed::ManagedValue::Kind::None);
  }
  EXPECT_TRUE(trace.Has("threw System.InvalidOperationException: direct boom")) << trace.All();
  EXPECT_TRUE(trace.Has("threw System.InvalidOperationException: general boom")) << trace.All();
  EXPECT_FALSE(trace.Has("TargetInvocationException")) << trace.All();
}

// The callback calls are declared twice, natively and in NativeCalls.cs; the
// runtime binds them by name, so the two lists must hold the same names.
TEST(ManagedDiagnostics, ManagedAndNativeCallbackListsAgree) {
  StartRuntimeOrFail();
  MonoClass* nativeCalls = mono_class_from_name(managed::Plugin()->image, "VOzereZuvadera", "NativeCalls");
  ASSERT_NE(nativeCalls, nullptr);
  std::set<std::string> declared;
  void* iter = nullptr;
  while (MonoMethod* m = mono_class_get_methods(nativeCalls, &iter)) declared.insert(mono_method_get_name(m));
  std::set<std::string> listed;
  for (std::string_view name : managed::ZopInterfaceCallNames()) listed.insert(std::string(name));
  EXPECT_EQ(declared, listed);
}

}  // namespace
}  // namespace zop::test
