// The embedded managed runtime: started once per process and never torn down,
// the plug-in's own managed assembly with the classes and methods the native
// side calls (looked up once), thread attachment, owned GC handles, and the
// safe roads for strings in both directions.
//
// Nothing here throws: failures answer false, null or empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/plugin_layout.h"

typedef struct _MonoDomain MonoDomain;
typedef struct _MonoObject MonoObject;
typedef struct _MonoString MonoString;
typedef struct _MonoClass MonoClass;
typedef struct _MonoMethod MonoMethod;
typedef struct _MonoImage MonoImage;
typedef struct _MonoAssembly MonoAssembly;

namespace zop::managed {

inline constexpr const char* kPluginAssemblyName = layout::kManagedAssembly;

// Starts the runtime (first call only), registers the callback calls and
// loads the plug-in's managed assembly from pluginFolder. Later calls answer
// whether the runtime and the assembly are usable; the folder of the first
// successful call stays.
bool StartRuntime(const std::filesystem::path& pluginFolder) noexcept;
bool IsRuntimeStarted() noexcept;
MonoDomain* Domain() noexcept;
std::filesystem::path PluginFolder();

// What the native side calls in the plug-in's managed assembly.
struct PluginAssembly {
  MonoImage* image = nullptr;
  MonoClass* zopInterface = nullptr;       // ZOPInterface
  MonoMethod* resolve = nullptr;           // Reflection.Resolve(object, string, object[])
  MonoMethod* invokeMember = nullptr;      // Reflection.InvokeMember(object, string, object[])
  MonoMethod* compileInProcess = nullptr;  // ZopsterCompiler.CompileInProcess(string[])
  MonoMethod* compileWithProvider = nullptr;
  MonoMethod* installResolver = nullptr;  // AssemblyResolver.Install(string)
};
// Null until StartRuntime has succeeded.
const PluginAssembly* Plugin() noexcept;

// Makes the current thread one the runtime knows. Entry points that a host or
// worker thread reaches open one of these before touching managed state.
// Attaching costs microseconds, so a thread stays attached once attached; the
// runtime detaches it when the thread ends.
class ThreadScope {
 public:
  ThreadScope() noexcept;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  // False when the runtime is not started.
  explicit operator bool() const noexcept { return m_attached; }

 private:
  bool m_attached;
};

// Native code that holds pointers to managed objects runs inside one of these:
// the collector then stops this thread before it moves anything and sees its
// registers, and the runtime's allocation functions that do not switch modes
// themselves are safe to call. Nests freely. Never block on another thread's
// managed work inside one for long.
class GcUnsafeScope {
 public:
  GcUnsafeScope() noexcept;
  ~GcUnsafeScope();
  GcUnsafeScope(const GcUnsafeScope&) = delete;
  GcUnsafeScope& operator=(const GcUnsafeScope&) = delete;

 private:
  void* m_cookie;
  void* m_stackMark;
  bool m_outermost;
};

// Opened first thing in every native function the runtime calls from managed
// code: the runtime calls them in its GC-safe mode, whatever scopes of ours
// are open further down the stack, so the next unsafe scope must switch modes
// again.
class ManagedCallFrame {
 public:
  ManagedCallFrame() noexcept;
  ~ManagedCallFrame();
  ManagedCallFrame(const ManagedCallFrame&) = delete;
  ManagedCallFrame& operator=(const ManagedCallFrame&) = delete;

 private:
  int m_savedDepth;
};

// A strong GC handle owned by this object: the managed object stays alive and
// findable while the handle lives.
class GcHandle {
 public:
  GcHandle() noexcept = default;
  explicit GcHandle(MonoObject* target) noexcept;
  GcHandle(GcHandle&& other) noexcept : m_handle(other.m_handle) { other.m_handle = 0; }
  GcHandle& operator=(GcHandle&& other) noexcept;
  GcHandle(const GcHandle&) = delete;
  GcHandle& operator=(const GcHandle&) = delete;
  ~GcHandle() { Reset(); }

  MonoObject* Target() const noexcept;
  explicit operator bool() const noexcept { return m_handle != 0; }
  void Reset() noexcept;

 private:
  uint32_t m_handle = 0;
};

// A managed string with the text's UTF-16 units, made on the safe road.
// Null when the runtime is not started.
MonoString* NewString(std::u16string_view text) noexcept;
MonoString* NewString(std::string_view utf8) noexcept;
// Copies of a managed string's units; null gives empty text.
std::u16string ToU16(MonoString* text);
std::string ToUtf8(MonoString* text);

// Loads an assembly by path into the domain; null on failure.
MonoAssembly* LoadAssemblyFrom(const std::filesystem::path& path) noexcept;

// Runs a static method or instance method; a managed exception gives null,
// sets *threw when given and is traced (TraceManagedException).
MonoObject* Invoke(MonoMethod* method, MonoObject* target, void** args, bool* threw = nullptr) noexcept;

// Traces a managed exception's type and message (of the exception a
// reflective call wrapped, when it is one) at the debug trace level, naming
// the method it came from, and on a thread that keeps failures remembers the
// description for TakeManagedFailure. Does nothing else below that level.
void TraceManagedException(MonoObject* exception, MonoMethod* method) noexcept;
// From now on this thread keeps the description of its last managed
// exception: "<class>::<method> threw <exception class>: <message>".
void KeepManagedFailures() noexcept;
// That description since the last take; empty when none.
std::string TakeManagedFailure() noexcept;

// The managed face the native side needs: the plug-in assembly's classes and
// methods. Fills *plugin and answers true when all are there; otherwise names
// every missing one in the trace and answers false.
bool FindPluginMembers(MonoImage* image, PluginAssembly* plugin) noexcept;

// Creates an instance of namespace.name from an assembly with its public
// constructor without parameters; null when the class is missing or the
// constructor throws.
MonoObject* CreateInstance(MonoAssembly* assembly, const char* nameSpace, const char* name) noexcept;

}  // namespace zop::managed
