#include "manager/managed_runtime.h"

#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/mono-config.h>
#include <mono/metadata/object.h>
#include <mono/metadata/threads.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "manager/zop_interface_calls.h"
#include "platform/text.h"
#include "support/tracer.h"

// Exported by the runtime library but missing from its public headers.
extern "C" {
void* mono_threads_enter_gc_unsafe_region(void** stackdata);
void mono_threads_exit_gc_unsafe_region(void* cookie, void** stackdata);
}

namespace zop::managed {

namespace {

// One unhandled exception on a thread a zopster starts itself must not end
// the host process: the legacy policy lets such a thread die alone.
constexpr const char* kRuntimeConfig =
    "<configuration><runtime><legacyUnhandledExceptionPolicy enabled=\"1\"/></runtime></configuration>";

constexpr uint16_t kMemberAccessMask = 0x0007;
constexpr uint16_t kPublic = 0x0006;

struct RuntimeState {
  std::mutex lock;
  MonoDomain* domain = nullptr;
  bool started = false;  // assembly loaded and every method found
  std::filesystem::path folder;
  PluginAssembly plugin;
};

RuntimeState& State() {
  static auto* state = new RuntimeState;  // never destroyed: the runtime outlives static teardown
  return *state;
}

// Set once under the state's lock and read without it by every thread that
// enters managed code; atomic, so that a thread that starts later (as the
// zopster host's workers, which learn of the runtime through the plug-in's
// requests only) sees both the pointer and what it points to.
std::atomic<MonoDomain*> g_domain = nullptr;
std::atomic<const PluginAssembly*> g_plugin = nullptr;

constexpr const char* kPluginNamespace = "VOzereZuvadera";

// The methods the native side calls, each with the slot it fills.
struct RequiredMethod {
  const char* klass;
  const char* name;
  int params;
  MonoMethod* PluginAssembly::*slot;
};
constexpr RequiredMethod kRequiredMethods[] = {
    {"Reflection", "Resolve", 3, &PluginAssembly::resolve},
    {"Reflection", "InvokeMember", 3, &PluginAssembly::invokeMember},
    {"ZopsterCompiler", "CompileInProcess", 1, &PluginAssembly::compileInProcess},
    {"ZopsterCompiler", "CompileWithProvider", 4, &PluginAssembly::compileWithProvider},
    {"AssemblyResolver", "Install", 1, &PluginAssembly::installResolver},
};

void Trace(const std::string& line) { TraceInfo(u"[ManagedRuntime] %s", platform::FromUtf8(line).c_str()); }

std::string ClassName(MonoClass* klass) {
  const std::string nameSpace = mono_class_get_namespace(klass);
  return (nameSpace.empty() ? "" : nameSpace + ".") + mono_class_get_name(klass);
}

bool LoadPlugin(RuntimeState& s, const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kPluginAssemblyName;
  MonoAssembly* assembly = mono_domain_assembly_open(s.domain, path.c_str());
  if (assembly == nullptr) {
    Trace("cannot load the plug-in assembly " + path.string());
    return false;
  }
  PluginAssembly p;
  if (!FindPluginMembers(mono_assembly_get_image(assembly), &p)) return false;
  s.plugin = p;
  s.folder = folder;
  return true;
}

}  // namespace

bool FindPluginMembers(MonoImage* image, PluginAssembly* plugin) noexcept {
  try {
    const std::string assembly = mono_image_get_name(image);
    PluginAssembly p;
    p.image = image;
    p.zopInterface = mono_class_from_name(image, "", "ZOPInterface");
    bool complete = p.zopInterface != nullptr;
    if (!complete) Trace(assembly + " lacks the class ZOPInterface");
    for (const RequiredMethod& m : kRequiredMethods) {
      const std::string klass = std::string(kPluginNamespace) + "." + m.klass;
      MonoClass* c = mono_class_from_name(image, kPluginNamespace, m.klass);
      p.*m.slot = c ? mono_class_get_method_from_name(c, m.name, m.params) : nullptr;
      if (p.*m.slot != nullptr) continue;
      complete = false;
      Trace(c == nullptr ? assembly + " lacks the class " + klass
                         : assembly + " lacks the method " + klass + "::" + m.name + " with " +
                               std::to_string(m.params) + " parameters");
    }
    if (complete) *plugin = p;
    return complete;
  } catch (...) {
    return false;
  }
}

namespace {
// Only a thread that asked for failures pays for describing them with the
// trace off.
thread_local bool t_bKeepFailures = false;
thread_local std::string t_strLastFailure;
}  // namespace

void KeepManagedFailures() noexcept { t_bKeepFailures = true; }

std::string TakeManagedFailure() noexcept {
  std::string text;
  text.swap(t_strLastFailure);
  return text;
}

void TraceManagedException(MonoObject* exception, MonoMethod* method) noexcept {
  if (exception == nullptr || (!t_bKeepFailures && !IsTraceInfoOn())) return;
  try {
    GcUnsafeScope unsafe;
    MonoClass* klass = mono_object_get_class(exception);
    // A reflective call wraps what the called method threw.
    if (ClassName(klass) == "System.Reflection.TargetInvocationException") {
      MonoObject* inner = nullptr;
      if (MonoProperty* property = mono_class_get_property_from_name(klass, "InnerException")) {
        MonoObject* failed = nullptr;
        inner = mono_property_get_value(property, exception, nullptr, &failed);
        if (failed != nullptr) inner = nullptr;
      }
      if (inner != nullptr) {
        exception = inner;
        klass = mono_object_get_class(inner);
      }
    }
    std::string message;
    if (MonoProperty* property = mono_class_get_property_from_name(klass, "Message")) {
      MonoObject* failed = nullptr;
      MonoObject* text = mono_property_get_value(property, exception, nullptr, &failed);
      if (failed == nullptr) message = ToUtf8(reinterpret_cast<MonoString*>(text));
    }
    const std::string where =
        method ? ClassName(mono_method_get_class(method)) + "::" + mono_method_get_name(method) : "?";
    std::string text = where + " threw " + ClassName(klass) + ": " + message;
    if (IsTraceInfoOn()) Trace(text);
    if (t_bKeepFailures) t_strLastFailure = std::move(text);
  } catch (...) {
  }
}

bool StartRuntime(const std::filesystem::path& pluginFolder) noexcept {
  try {
    RuntimeState& s = State();
    std::lock_guard guard(s.lock);
    if (s.started) return true;
    if (s.domain == nullptr) {
      // Host threads enter managed code and then block in native code
      // (waits, host calls) without telling the runtime; under the
      // default cooperative-first suspension a collection can then wait
      // on such a thread forever. Signal-based suspension stops them
      // wherever they are. A host that chose a mode keeps it.
      setenv("MONO_THREADS_SUSPEND", "preemptive", 0);
      mono_config_parse(nullptr);
      s.domain = mono_jit_init_version("VOzereZuvadera", "v4.0.30319");
      if (s.domain == nullptr) return false;
      mono_config_parse_memory(kRuntimeConfig);
      // Without a configuration file the domain cannot start the
      // configuration system, and every WebClient request of a zopster
      // fails. The file need not exist.
      const std::string base = pluginFolder.string();
      mono_domain_set_config(s.domain, base.c_str(), (pluginFolder / layout::kModuleConfigFile).c_str());
      RegisterCallbackCalls();
      g_domain = s.domain;
    }
    ThreadScope attached;
    GcUnsafeScope unsafe;
    if (!LoadPlugin(s, pluginFolder)) return false;
    s.started = true;
    g_plugin = &s.plugin;
    return true;
  } catch (...) {
    return false;
  }
}

bool IsRuntimeStarted() noexcept { return g_plugin != nullptr; }
MonoDomain* Domain() noexcept { return g_domain; }
const PluginAssembly* Plugin() noexcept { return g_plugin; }

std::filesystem::path PluginFolder() {
  RuntimeState& s = State();
  std::lock_guard guard(s.lock);
  return s.folder;
}

namespace {
thread_local bool t_attached = false;
}

ThreadScope::ThreadScope() noexcept : m_attached(t_attached) {
  if (m_attached || g_domain == nullptr) return;
  if (mono_domain_get() == nullptr) mono_thread_attach(g_domain);
  t_attached = m_attached = true;
}

namespace {
// How many of our unsafe scopes are open on this thread since it last came in
// from managed code; only the outermost switches the thread's mode.
thread_local int t_unsafeDepth = 0;
}  // namespace

GcUnsafeScope::GcUnsafeScope() noexcept : m_cookie(nullptr), m_stackMark(nullptr), m_outermost(false) {
  if (g_domain == nullptr || t_unsafeDepth++ > 0) return;
  m_outermost = true;
  m_cookie = mono_threads_enter_gc_unsafe_region(&m_stackMark);
}

GcUnsafeScope::~GcUnsafeScope() {
  if (g_domain == nullptr) return;
  --t_unsafeDepth;
  if (m_outermost) mono_threads_exit_gc_unsafe_region(m_cookie, &m_stackMark);
}

ManagedCallFrame::ManagedCallFrame() noexcept : m_savedDepth(t_unsafeDepth) { t_unsafeDepth = 0; }
ManagedCallFrame::~ManagedCallFrame() { t_unsafeDepth = m_savedDepth; }

GcHandle::GcHandle(MonoObject* target) noexcept : m_handle(target ? mono_gchandle_new(target, 0) : 0) {}

GcHandle& GcHandle::operator=(GcHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    m_handle = other.m_handle;
    other.m_handle = 0;
  }
  return *this;
}

MonoObject* GcHandle::Target() const noexcept { return m_handle ? mono_gchandle_get_target(m_handle) : nullptr; }

void GcHandle::Reset() noexcept {
  if (m_handle) mono_gchandle_free(m_handle);
  m_handle = 0;
}

MonoString* NewString(std::u16string_view text) noexcept {
  if (g_domain == nullptr || text.size() > INT32_MAX) return nullptr;
  // Making a string from UTF-16 aborts the process if a collection runs
  // inside it while the thread is outside an unsafe region.
  GcUnsafeScope unsafe;
  return mono_string_new_utf16(g_domain, reinterpret_cast<const mono_unichar2*>(text.data()),
                               static_cast<int32_t>(text.size()));
}

MonoString* NewString(std::string_view utf8) noexcept {
  if (g_domain == nullptr || utf8.size() > INT32_MAX) return nullptr;
  GcUnsafeScope unsafe;
  return mono_string_new_len(g_domain, utf8.data(), static_cast<unsigned int>(utf8.size()));
}

std::u16string ToU16(MonoString* text) {
  if (text == nullptr) return {};
  GcUnsafeScope unsafe;
  const auto* chars = reinterpret_cast<const char16_t*>(mono_string_chars(text));
  return std::u16string(chars, static_cast<size_t>(mono_string_length(text)));
}

std::string ToUtf8(MonoString* text) {
  if (text == nullptr) return {};
  GcUnsafeScope unsafe;
  MonoError error;
  char* utf8 = mono_string_to_utf8_checked(text, &error);
  if (!mono_error_ok(&error)) {
    mono_error_cleanup(&error);
    return {};
  }
  std::string copy(utf8 ? utf8 : "");
  mono_free(utf8);
  return copy;
}

MonoAssembly* LoadAssemblyFrom(const std::filesystem::path& path) noexcept {
  if (g_domain == nullptr) return nullptr;
  ThreadScope attached;
  GcUnsafeScope unsafe;
  return mono_domain_assembly_open(g_domain, path.c_str());
}

MonoObject* Invoke(MonoMethod* method, MonoObject* target, void** args, bool* threw) noexcept {
  if (threw) *threw = false;
  if (method == nullptr || g_domain == nullptr) return nullptr;
  MonoObject* exception = nullptr;
  MonoObject* result = mono_runtime_invoke(method, target, args, &exception);
  if (exception != nullptr) {
    if (threw) *threw = true;
    TraceManagedException(exception, method);
    return nullptr;
  }
  return result;
}

MonoObject* CreateInstance(MonoAssembly* assembly, const char* nameSpace, const char* name) noexcept {
  if (assembly == nullptr || g_domain == nullptr) return nullptr;
  ThreadScope attached;
  GcUnsafeScope unsafe;
  MonoClass* klass = mono_class_from_name(mono_assembly_get_image(assembly), nameSpace, name);
  if (klass == nullptr || (mono_class_get_flags(klass) & 0x80 /* abstract */)) return nullptr;
  MonoMethod* ctor = mono_class_get_method_from_name(klass, ".ctor", 0);
  if (ctor == nullptr || (mono_method_get_flags(ctor, nullptr) & kMemberAccessMask) != kPublic) return nullptr;
  MonoObject* instance = mono_object_new(g_domain, klass);
  if (instance == nullptr) return nullptr;
  bool threw = false;
  Invoke(ctor, instance, nullptr, &threw);
  return threw ? nullptr : instance;
}

}  // namespace zop::managed
