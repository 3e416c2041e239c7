// Turning one zopster source into a loaded assembly: deciding whether the
// compiled library is current, compiling it when it is not (into a copy when
// the library is in use), collecting the compiler's errors into one trace
// line, and loading the result.
//
// A library this process has loaded stays locked (a shared advisory lock held
// until the process ends) so that no compile overwrites a file the runtime has
// mapped; any process that loads zopster libraries takes the same lock.
// See docs/compiling.md
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/blowfish.h"
#include "manager/compiler_workers.h"

typedef struct _MonoAssembly MonoAssembly;

namespace zop::managed {

struct Diagnostic {
  bool isWarning = false;
  int32_t line = 0;
  std::string number;  // e.g. "CS1525"
  std::string text;

  bool operator==(const Diagnostic&) const = default;
};

// The compiler's messages ("file(line,col): error CSnnnn: text"), in order;
// lines that are not diagnostics are skipped.
std::vector<Diagnostic> ParseCompilerMessages(std::string_view messages);

// "Errors compiling <name>: " followed by one entry per error, or empty text
// when no diagnostic is an error.
std::u16string FormatCompileErrors(std::u16string_view zopsterName, const std::vector<Diagnostic>& diagnostics);

enum class CompilerRoad {
  Workers,    // compiler processes kept for a run of compiles (see compiler_workers.h);
              // the in-process compiler when none can be started
  InProcess,  // the compiler's assembly loaded once into this runtime
  Process,    // the code-provider service: one compiler process per file
};

struct CompileContext {
  std::filesystem::path pluginFolder;
  // Where the system's copy of the HTML interop library would be found
  // ("<program files>/Microsoft.NET/Primary Interop Assemblies/..."); empty
  // for none.
  std::filesystem::path programFilesFolder;
  std::shared_ptr<const CBlowFish> cipher;
  // The "Errors compiling " line goes here.
  std::function<void(std::u16string_view)> trace;
  // Called with (zopster name, library name) after every successful load of
  // a zopster library: the library name is the zopster's own or that of the
  // copy a redirected compile wrote.
  std::function<void(const std::string&, const std::string&)> recordLibrary;
  // Whether the host pre-registered this source (its cached case).
  std::function<bool(const std::filesystem::path&)> isPreRegistered;
  CompilerRoad road = CompilerRoad::Workers;
  // Set in the zopster host, whose sandbox lets it write its own folders
  // only: the plug-in names the library a compile writes (the zopster's own
  // or a copy's, as ChooseOutputPath would), the compiler writes it into
  // `stagingFolder`, and the plug-in puts it in its place in the plug-in
  // folder, from where it is loaded. Either answering nothing fails the
  // compile.
  std::function<std::optional<std::string>(const std::string& zopsterName)> reserveLibrary;
  std::function<bool(const std::string& libraryName)> placeLibrary;
  std::filesystem::path stagingFolder;
  // The workers of the run this compile belongs to; null for a compile on
  // its own (it gets a worker of its own).
  CompilerPool* pool = nullptr;
};

// Source file name without its last extension, case unchanged.
std::string ZopsterName(const std::filesystem::path& source);
std::filesystem::path ZopsterDllPath(const std::filesystem::path& pluginFolder, std::string_view name);
std::filesystem::path IconPath(const std::filesystem::path& pluginFolder, const std::filesystem::path& source);

// The interop library compiles reference, or nothing when neither the
// system's nor the plug-in folder's copy exists.
std::optional<std::filesystem::path> FindInteropLibrary(const CompileContext& context);

// The first of Name.dll, Name_Copy1.dll, Name_Copy2.dll, ... that is missing
// or writable and that this process has never loaded (copy numbers only grow
// within a process, even when old copies were deleted).
std::filesystem::path ChooseOutputPath(const CompileContext& context, const std::string& zopsterName);

// The file opens for writing and no process holds it loaded.
bool IsLibraryWritable(const std::filesystem::path& library);

// Deletes the library unless a process holds it loaded; true when it went.
bool RemoveUnlessInUse(const std::filesystem::path& library);

// From now on every assembly the runtime loads from the plug-in folder (the
// tools library when a zopster first needs it, among others) is held with the
// same shared lock as the zopster libraries, so that it is seen in use.
void LockLibrariesLoadedFrom(const std::filesystem::path& pluginFolder) noexcept;

// A compile's outcome before anything is loaded or traced: compiles can run
// side by side on any threads while their results are taken in order.
struct BuiltLibrary {
  bool compilerRan = false;  // false: the compile could not be made (nothing to trace)
  std::u16string errors;     // the "Errors compiling " line, empty when the compile succeeded
  std::filesystem::path output;
  std::string zopsterName;
};
BuiltLibrary BuildLibrary(const CompileContext& context, const std::filesystem::path& source,
                          const std::string& zopsterName) noexcept;
// Traces the errors, or loads (and locks) the library; null on failure.
MonoAssembly* FinishBuild(const CompileContext& context, const BuiltLibrary& built) noexcept;

// Compiles the source and loads the result; null on any failure. Errors are
// traced in one line; a compile with warnings only yields its assembly.
MonoAssembly* CompileZopster(const CompileContext& context, const std::filesystem::path& source,
                             const std::string& zopsterName) noexcept;

// The library under the zopster's own name is older than the source or the
// tools library (or missing).
bool IsLibraryStale(const CompileContext& context, const std::filesystem::path& source);

// Loads (and locks) the library under the zopster's own name.
MonoAssembly* LoadCompiledZopster(const CompileContext& context, const std::string& zopsterName) noexcept;

// Loads and locks a library file; null on failure. The path is remembered:
// no later compile in this process writes to it.
MonoAssembly* LoadLibraryLocked(const std::filesystem::path& library) noexcept;

enum class AssemblyOutcome {
  Loaded,  // compiled now or loaded from the existing library
  Cached,  // current library, host pre-registration and icon: nothing loaded
  Failed,
};
struct AssemblyResult {
  AssemblyOutcome outcome = AssemblyOutcome::Failed;
  MonoAssembly* assembly = nullptr;
};
// With a prebuilt library (a compile made ahead for this source) that
// compile's result is finished instead of deciding anew.
AssemblyResult LoadZopsterAssembly(const CompileContext& context, const std::filesystem::path& source,
                                   const BuiltLibrary* prebuilt = nullptr) noexcept;

// The zopster of a source loaded from the given library file (its own or a
// copy; a library this process loaded before comes back as it was loaded),
// without compiling.
AssemblyResult LoadZopsterLibrary(const CompileContext& context, const std::filesystem::path& source,
                                  const std::filesystem::path& library) noexcept;

// Lets the runtime find the zip library in the plug-in folder.
bool InstallAssemblyResolver(const std::filesystem::path& pluginFolder) noexcept;

}  // namespace zop::managed
