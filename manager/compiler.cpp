#include "manager/compiler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/image.h>
#include <mono/metadata/object.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <system_error>
#include <utility>

#include "manager/managed_runtime.h"
#include "manager/source_decoding.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/plugin_layout.h"

namespace zop::managed {

namespace fs = std::filesystem;

namespace {

fs::path TempDirectory() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path() : temp;
}

// A private folder (for deciphered sources, for a library being built),
// removed with everything in it; by default in the temporary folder.
class TempFolder {
 public:
  TempFolder() : TempFolder(TempDirectory(), "zopster-") {}
  TempFolder(const fs::path& parent, const char* pPrefix) {
    if (parent.empty()) return;
    std::string pattern = (parent / (std::string(pPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!m_path.empty()) fs::remove_all(m_path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

fs::file_time_type WriteTime(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  return ec ? fs::file_time_type::min() : t;
}

std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("unreadable source");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> References(const CompileContext& c, const fs::path& interop) {
  return {"System.dll",
          "System.Windows.Forms.dll",
          "System.Web.dll",
          "System.Xml.dll",
          interop.string(),
          (c.pluginFolder / layout::kHelper).string(),
          (c.pluginFolder / layout::kToolsLibrary).string()};
}

// The compiler's command line, the same as the code-provider service builds
// for these settings.
std::vector<std::string> CompilerArguments(const std::vector<std::string>& references, const fs::path& output,
                                           const fs::path& source) {
  std::vector<std::string> args = {"/target:library", "/debug+", "/optimize-", "/warn:3", "/out:" + output.string()};
  for (const auto& r : references) args.push_back("/r:" + r);
  for (const char* tail : {"/optimize", "/noconfig", "--"}) args.emplace_back(tail);
  args.push_back(source.string());
  return args;
}

MonoArray* StringArray(const std::vector<std::string>& items) {
  MonoArray* array = mono_array_new(Domain(), mono_get_string_class(), items.size());
  for (size_t i = 0; i < items.size(); ++i) mono_array_setref(array, i, NewString(std::string_view(items[i])));
  return array;
}

// The compiler on a worker process: the context's pool, or one of its own for
// a compile outside a scan. Unavailable when no worker can be started.
WorkerAnswer RunOnWorker(const CompileContext& c, const std::vector<std::string>& args) {
  if (c.pool != nullptr) return c.pool->Compile(args);
  CompilerPool own(c.pluginFolder, 1);
  return own.Compile(args);
}

// Runs the compiler; nullopt when the compiler itself failed (an exception).
// A worker that cannot be had leaves the compile to the in-process compiler.
std::optional<std::string> RunCompiler(const CompileContext& c, const std::vector<std::string>& references,
                                       const fs::path& output, const fs::path& sourceFile,
                                       const std::string* sourceText) {
  if (c.road == CompilerRoad::Workers) {
    // Outside the runtime: a thread waiting on another process must not
    // hold up the collector.
    WorkerAnswer answer = RunOnWorker(c, CompilerArguments(references, output, sourceFile));
    if (answer.kind == WorkerAnswer::Kind::Ran) return std::move(answer.messages);
    if (answer.kind != WorkerAnswer::Kind::Unavailable) return std::nullopt;  // threw or hung
  }
  ThreadScope attached;
  if (!attached) return std::nullopt;
  GcUnsafeScope unsafe;
  bool threw = false;
  MonoObject* messages = nullptr;
  if (c.road != CompilerRoad::Process) {
    void* params[] = {StringArray(CompilerArguments(references, output, sourceFile))};
    messages = Invoke(Plugin()->compileInProcess, nullptr, params, &threw);
  } else {
    void* params[] = {StringArray(references), NewString(std::string_view(output.string())),
                      sourceText ? nullptr : NewString(std::string_view(sourceFile.string())),
                      sourceText ? NewString(std::string_view(*sourceText)) : nullptr};
    messages = Invoke(Plugin()->compileWithProvider, nullptr, params, &threw);
  }
  if (threw) return std::nullopt;
  return ToUtf8(reinterpret_cast<MonoString*>(messages));
}

// Every library file this process has loaded, by path, with the descriptor
// that holds its shared lock for the life of the process. The runtime hands
// back the image it already has for a path it loaded before, so a path in
// here is never written again, even after its file was deleted.
std::mutex g_locksLock;
std::map<std::string, int> g_loadedLibraries;

bool WasLoadedHere(const fs::path& library) {
  std::lock_guard guard(g_locksLock);
  return g_loadedLibraries.count(library.lexically_normal().string()) != 0;
}

// Records the path as loaded, keeping the descriptor (and its lock) open; a
// path already recorded keeps its first descriptor.
void KeepLoaded(const fs::path& library, UniqueFd fd) {
  std::lock_guard guard(g_locksLock);
  if (g_loadedLibraries.emplace(library.lexically_normal().string(), fd.get()).second) fd.release();
}

// Opens the file and waits for a shared lock on it: whoever probes for
// writing (IsLibraryWritable, the update run) then sees it in use.
UniqueFd OpenShared(const fs::path& library) {
  UniqueFd fd(::open(library.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) ::flock(fd.get(), LOCK_SH);  // advisory: writers elsewhere must not touch what we map
  return fd;
}

// Reports the library a successful load used: the zopster's own or a copy.
void RecordLibrary(const CompileContext& c, const std::string& zopsterName, const fs::path& library) {
  if (c.recordLibrary) c.recordLibrary(zopsterName, library.stem().string());
}

void OnAssemblyLoaded(MonoAssembly* assembly, void* folder) {
  try {
    const char* file = mono_image_get_filename(mono_assembly_get_image(assembly));
    if (file == nullptr) return;
    const fs::path path = fs::path(file).lexically_normal();
    if (path.parent_path() != *static_cast<const fs::path*>(folder) || WasLoadedHere(path)) return;
    UniqueFd fd = OpenShared(path);
    if (fd.get() >= 0) KeepLoaded(path, std::move(fd));
  } catch (...) {
  }
}

}  // namespace

std::vector<Diagnostic> ParseCompilerMessages(std::string_view messages) {
  static const std::regex kLine(R"(^(?:.*\((\d+)(?:,\d+)?\)\s*:\s*)?(error|warning)\s+(\w*\d)\s*:\s*(.*?)\s*$)");
  std::vector<Diagnostic> found;
  size_t start = 0;
  while (start < messages.size()) {
    size_t end = messages.find('\n', start);
    if (end == std::string_view::npos) end = messages.size();
    const std::string line(messages.substr(start, end - start));
    start = end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    Diagnostic d;
    if (m[1].matched) {
      const std::string digits = m[1].str();
      std::from_chars(digits.data(), digits.data() + digits.size(), d.line);  // too large stays 0
    }
    d.isWarning = m[2] == "warning";
    d.number = m[3];
    d.text = m[4];
    found.push_back(std::move(d));
  }
  return found;
}

std::u16string FormatCompileErrors(std::u16string_view zopsterName, const std::vector<Diagnostic>& diagnostics) {
  std::string entries;
  for (const Diagnostic& d : diagnostics) {
    if (d.isWarning) continue;
    entries += "Line number " + std::to_string(d.line) + ", Error Number: " + d.number + ", '" + d.text + ";\r\n\r\n";
  }
  if (entries.empty()) return {};
  return u"Errors compiling " + std::u16string(zopsterName) + u": " + platform::FromUtf8(entries);
}

std::string ZopsterName(const fs::path& source) { return source.stem().string(); }

fs::path ZopsterDllPath(const fs::path& pluginFolder, std::string_view name) {
  return layout::ZopsterLibrary(pluginFolder, name);
}

fs::path IconPath(const fs::path& pluginFolder, const fs::path& source) {
  return layout::IconPath(pluginFolder, ZopsterName(source));
}

std::optional<fs::path> FindInteropLibrary(const CompileContext& c) {
  std::error_code ec;
  if (!c.programFilesFolder.empty()) {
    fs::path system = layout::SystemInteropLibrary(c.programFilesFolder);
    if (fs::exists(system, ec)) return system;
  }
  fs::path own = c.pluginFolder / layout::kInteropLibrary;
  if (fs::exists(own, ec)) return own;
  return std::nullopt;
}

// Moves a built library and its debug symbols (".mdb") into place, the
// symbols first: the library's arrival is what others look for.
bool Publish(const fs::path& staged, const fs::path& output) {
  std::error_code ec;
  const fs::path symbols = staged.string() + ".mdb";
  if (fs::exists(symbols, ec)) fs::rename(symbols, output.string() + ".mdb", ec);
  fs::rename(staged, output, ec);
  return !ec;
}

bool IsLibraryWritable(const fs::path& library) {
  UniqueFd fd(::open(library.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  // The lock is let go when the descriptor closes.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

bool RemoveUnlessInUse(const fs::path& library) {
  UniqueFd fd(::open(library.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Unlinked while the exclusive lock is held: no loader can have it mapped.
  return ::unlink(library.c_str()) == 0;
}

// A path this process loaded is passed over even when its file is gone: the
// runtime would hand back the old image for it.
fs::path ChooseOutputPath(const CompileContext& c, const std::string& zopsterName) {
  fs::path output = ZopsterDllPath(c.pluginFolder, zopsterName);
  for (int counter = 1;; ++counter) {
    std::error_code ec;
    if (!WasLoadedHere(output) && (!fs::exists(output, ec) || IsLibraryWritable(output))) return output;
    output = ZopsterDllPath(c.pluginFolder, layout::CopyName(zopsterName, counter));
  }
}

// The library the plug-in named, in the staging folder; empty when it named
// none. What an earlier compile left there is removed first.
static fs::path StagedOutputPath(const CompileContext& c, const std::string& zopsterName) {
  const std::optional<std::string> name = c.reserveLibrary(zopsterName);
  if (!name || name->empty()) return {};
  fs::path output = ZopsterDllPath(c.stagingFolder, *name);
  std::error_code ec;
  fs::remove(output, ec);
  return output;
}

MonoAssembly* LoadLibraryLocked(const fs::path& library) noexcept {
  try {
    UniqueFd fd = OpenShared(library);
    if (fd.get() < 0) return nullptr;
    MonoAssembly* assembly = LoadAssemblyFrom(library);
    if (assembly != nullptr) KeepLoaded(library, std::move(fd));
    return assembly;
  } catch (...) {
    return nullptr;
  }
}

void LockLibrariesLoadedFrom(const fs::path& pluginFolder) noexcept {
  try {
    static std::once_flag installed;
    std::call_once(installed, [&] {
      // Lives as long as the hook: the process.
      auto* folder = new fs::path(pluginFolder.lexically_normal());
      mono_install_assembly_load_hook(&OnAssemblyLoaded, folder);
    });
  } catch (...) {
  }
}

BuiltLibrary BuildLibrary(const CompileContext& c, const fs::path& source, const std::string& zopsterName) noexcept {
  BuiltLibrary built;
  try {
    if (!IsRuntimeStarted()) return built;
    const fs::path output = c.reserveLibrary ? StagedOutputPath(c, zopsterName) : ChooseOutputPath(c, zopsterName);
    if (output.empty()) return built;
    const auto interop = FindInteropLibrary(c);
    if (!interop) return built;
    const auto references = References(c, *interop);

    // The compiler writes into a folder of this build's own beside the
    // output, and the library takes its place by a rename: a process that
    // starts at the same time on the same plug-in folder never sees a
    // half-written library, which it would take for a current one and fail
    // to load.
    TempFolder staging(output.parent_path(), ".compiling-");
    if (staging.path().empty()) return built;
    const fs::path staged = staging.path() / output.filename();
    std::optional<std::string> messages;
    if (IsEncipheredSource(source)) {
      if (!c.cipher) return built;
      const std::string text = DecipherSourceText(ReadAll(source), *c.cipher);
      TempFolder temp;
      const fs::path plain = temp.path() / (zopsterName + ".cs");
      if (temp.path().empty() || !(std::ofstream(plain, std::ios::binary) << text)) return built;
      messages = RunCompiler(c, references, staged, plain, &text);
    } else {
      messages = RunCompiler(c, references, staged, source, nullptr);
    }
    if (!messages) return built;
    built.compilerRan = true;
    built.errors = FormatCompileErrors(platform::FromUtf8(zopsterName), ParseCompilerMessages(*messages));
    if (built.errors.empty() && !Publish(staged, output)) return BuiltLibrary{};
    built.output = output;
    built.zopsterName = zopsterName;
    return built;
  } catch (...) {
    return built;
  }
}

MonoAssembly* FinishBuild(const CompileContext& c, const BuiltLibrary& built) noexcept {
  try {
    if (!built.compilerRan) return nullptr;
    if (!built.errors.empty()) {
      if (c.trace) c.trace(built.errors);
      return nullptr;
    }
    fs::path library = built.output;
    if (c.placeLibrary) {
      if (!c.placeLibrary(library.stem().string())) return nullptr;
      library = ZopsterDllPath(c.pluginFolder, library.stem().string());
    }
    MonoAssembly* assembly = LoadLibraryLocked(library);
    if (assembly != nullptr) RecordLibrary(c, built.zopsterName, library);
    return assembly;
  } catch (...) {
    return nullptr;
  }
}

MonoAssembly* CompileZopster(const CompileContext& c, const fs::path& source, const std::string& zopsterName) noexcept {
  return FinishBuild(c, BuildLibrary(c, source, zopsterName));
}

namespace {

MonoAssembly* LoadAndRecord(const CompileContext& c, const std::string& zopsterName, const fs::path& library) {
  MonoAssembly* assembly = LoadLibraryLocked(library);
  if (assembly != nullptr) RecordLibrary(c, zopsterName, library);
  return assembly;
}

}  // namespace

MonoAssembly* LoadCompiledZopster(const CompileContext& c, const std::string& zopsterName) noexcept {
  try {
    return LoadAndRecord(c, zopsterName, ZopsterDllPath(c.pluginFolder, zopsterName));
  } catch (...) {
    return nullptr;
  }
}

AssemblyResult LoadZopsterLibrary(const CompileContext& c, const fs::path& source, const fs::path& library) noexcept {
  try {
    AssemblyResult result;
    result.assembly = LoadAndRecord(c, ZopsterName(source), library);
    result.outcome = result.assembly ? AssemblyOutcome::Loaded : AssemblyOutcome::Failed;
    return result;
  } catch (...) {
    return {};
  }
}

bool IsLibraryStale(const CompileContext& c, const fs::path& source) {
  const auto library = WriteTime(ZopsterDllPath(c.pluginFolder, ZopsterName(source)));
  return WriteTime(source) > library || WriteTime(c.pluginFolder / layout::kToolsLibrary) > library;
}

AssemblyResult LoadZopsterAssembly(const CompileContext& c, const fs::path& source,
                                   const BuiltLibrary* prebuilt) noexcept {
  try {
    const std::string name = ZopsterName(source);
    AssemblyResult result;
    if (prebuilt != nullptr) {
      result.assembly = FinishBuild(c, *prebuilt);
    } else if (IsLibraryStale(c, source)) {
      result.assembly = CompileZopster(c, source, name);
    } else if (c.isPreRegistered && c.isPreRegistered(source) && fs::exists(IconPath(c.pluginFolder, source))) {
      result.outcome = AssemblyOutcome::Cached;
      return result;
    } else {
      result.assembly = LoadCompiledZopster(c, name);
    }
    result.outcome = result.assembly ? AssemblyOutcome::Loaded : AssemblyOutcome::Failed;
    return result;
  } catch (...) {
    return {};
  }
}

bool InstallAssemblyResolver(const fs::path& pluginFolder) noexcept {
  if (!IsRuntimeStarted()) return false;
  ThreadScope attached;
  GcUnsafeScope unsafe;
  void* params[] = {NewString(std::string_view(pluginFolder.string()))};
  bool threw = false;
  Invoke(Plugin()->installResolver, nullptr, params, &threw);
  return !threw;
}

}  // namespace zop::managed
