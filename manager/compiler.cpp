#include "manager/compiler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/object.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <system_error>
#include <utility>

#include "manager/managed_runtime.h"
#include "manager/source_decoding.h"
#include "platform/text.h"

namespace zop::managed {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// A private folder for deciphered sources, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "zopster-XXXXXX").string();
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
            (c.pluginFolder / "DereverOrazor.exe").string(),
            (c.pluginFolder / "RevividAzado.dll").string()};
}

// The compiler's command line, the same as the code-provider service builds
// for these settings.
std::vector<std::string> CompilerArguments(const std::vector<std::string>& references, const fs::path& output,
                                           const fs::path& source) {
    std::vector<std::string> args = {"/target:library", "/debug+", "/optimize-", "/warn:3",
                                     "/out:" + output.string()};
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

// Runs the compiler; nullopt when the compiler itself failed (an exception).
std::optional<std::string> RunCompiler(const CompileContext& c, const std::vector<std::string>& references,
                                       const fs::path& output, const fs::path& sourceFile,
                                       const std::string* sourceText) {
    ThreadScope attached;
    GcUnsafeScope unsafe;
    bool threw = false;
    MonoObject* messages = nullptr;
    if (c.road == CompilerRoad::InProcess) {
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

std::mutex g_locksLock;
std::vector<int> g_libraryLocks;  // descriptors held open for the life of the process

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
        entries += "Line number " + std::to_string(d.line) + ", Error Number: " + d.number + ", '" + d.text +
                   ";\r\n\r\n";
    }
    if (entries.empty()) return {};
    return u"Errors compiling " + std::u16string(zopsterName) + u": " + platform::FromUtf8(entries);
}

std::string ZopsterName(const fs::path& source) { return source.stem().string(); }

fs::path ZopsterDllPath(const fs::path& pluginFolder, std::string_view name) {
    return pluginFolder / (std::string(name) + ".dll");
}

fs::path IconPath(const fs::path& pluginFolder, const fs::path& source) {
    return pluginFolder / "Zopsters" / "Icons" / (ZopsterName(source) + ".ico");
}

std::optional<fs::path> FindInteropLibrary(const CompileContext& c) {
    std::error_code ec;
    if (!c.programFilesFolder.empty()) {
        fs::path system = c.programFilesFolder / "Microsoft.NET" / "Primary Interop Assemblies" / "Microsoft.mshtml.dll";
        if (fs::exists(system, ec)) return system;
    }
    fs::path own = c.pluginFolder / "Microsoft.mshtml.dll";
    if (fs::exists(own, ec)) return own;
    return std::nullopt;
}

bool IsLibraryWritable(const fs::path& library) {
    UniqueFd fd(::open(library.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    // The lock is let go when the descriptor closes.
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

fs::path ChooseOutputPath(const CompileContext& c, const std::string& zopsterName) {
    fs::path output = ZopsterDllPath(c.pluginFolder, zopsterName);
    for (int counter = 1;; ++counter) {
        std::error_code ec;
        if (!fs::exists(output, ec) || IsLibraryWritable(output)) return output;
        const std::string copy = zopsterName + "_Copy" + std::to_string(counter);
        output = ZopsterDllPath(c.pluginFolder, copy);
        if (c.recordCopyName) c.recordCopyName(zopsterName, copy);
    }
}

MonoAssembly* LoadLibraryLocked(const fs::path& library) noexcept {
    try {
        UniqueFd fd(::open(library.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return nullptr;
        ::flock(fd.get(), LOCK_SH);  // advisory: a compile elsewhere must not overwrite what we map
        MonoAssembly* assembly = LoadAssemblyFrom(library);
        if (assembly != nullptr) {
            std::lock_guard guard(g_locksLock);
            g_libraryLocks.push_back(fd.release());
        }
        return assembly;
    } catch (...) {
        return nullptr;
    }
}

MonoAssembly* CompileZopster(const CompileContext& c, const fs::path& source, const std::string& zopsterName) noexcept {
    try {
        if (!IsRuntimeStarted()) return nullptr;
        const fs::path output = ChooseOutputPath(c, zopsterName);
        const auto interop = FindInteropLibrary(c);
        if (!interop) return nullptr;
        const auto references = References(c, *interop);

        std::optional<std::string> messages;
        if (IsEncipheredSource(source)) {
            if (!c.cipher) return nullptr;
            const std::string text = DecipherSourceText(ReadAll(source), *c.cipher);
            TempFolder temp;
            const fs::path plain = temp.path() / (zopsterName + ".cs");
            if (temp.path().empty() || !(std::ofstream(plain, std::ios::binary) << text)) return nullptr;
            messages = RunCompiler(c, references, output, plain, &text);
        } else {
            messages = RunCompiler(c, references, output, source, nullptr);
        }
        if (!messages) return nullptr;

        const auto diagnostics = ParseCompilerMessages(*messages);
        const std::u16string errors = FormatCompileErrors(platform::FromUtf8(zopsterName), diagnostics);
        if (!errors.empty()) {
            if (c.trace) c.trace(errors);
            return nullptr;
        }
        return LoadLibraryLocked(output);
    } catch (...) {
        return nullptr;
    }
}

MonoAssembly* LoadCompiledZopster(const CompileContext& c, const std::string& zopsterName) noexcept {
    try {
        return LoadLibraryLocked(ZopsterDllPath(c.pluginFolder, zopsterName));
    } catch (...) {
        return nullptr;
    }
}

AssemblyResult LoadZopsterAssembly(const CompileContext& c, const fs::path& source) noexcept {
    try {
        const std::string name = ZopsterName(source);
        const auto library = WriteTime(ZopsterDllPath(c.pluginFolder, name));
        const bool stale = WriteTime(source) > library || WriteTime(c.pluginFolder / "RevividAzado.dll") > library;

        AssemblyResult result;
        if (stale) {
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
