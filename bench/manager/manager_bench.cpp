// Side-by-side measurements of the managed side:
//  - IsRelevant through the cached reflective call, against the runtime's
//    floor (a cached unmanaged thunk plus one string from UTF-16) and against
//    an uncached Type.InvokeMember per call; argument 0 is a zopster whose
//    check does some work, 1 one whose check is a bare substring test;
//  - compiling a zopster of about 200 lines on a kept compiler worker process,
//    with the compiler loaded in process, and with one compiler process per
//    file (this process's resident-memory growth reported as a counter);
//  - deciphering 1 MiB against OpenSSL's Blowfish ECB (legacy provider).
#include <benchmark/benchmark.h>

#include <mono/metadata/class.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/object.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <fstream>
#include <random>
#include <unistd.h>

#include "manager/compiler.h"
#include "manager/invoke.h"
#include "manager/managed_runtime.h"
#include "manager/source_decoding.h"
#include "manager/source_key.h"
#include "manager/zopster_calls.h"

namespace {

namespace fs = std::filesystem;
using namespace zop;

constexpr std::u16string_view kUrl = u"http://files.example.com/file/AbCdEf123456/holiday-pictures.zip";

// A plug-in folder of its own with the sample zopster's source.
struct Workspace {
  fs::path folder;
  fs::path source;
  managed::CompileContext context;

  Workspace() {
    folder = fs::temp_directory_path() / ("zop-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "Zopsters" / "Icons");
    for (const char* f :
         {"RevividAzado.dll", "DereverOrazor.exe", "Microsoft.mshtml.dll", "VOzereZuvadera.Compiler.exe"})
      fs::copy_file(fs::path(ZOP_BENCH_PLUGIN_DIR) / f, folder / f, fs::copy_options::overwrite_existing);
    source = folder / "Zopsters" / "Sample.cs";
    fs::copy_file(ZOP_BENCH_SAMPLE, source, fs::copy_options::overwrite_existing);
    context.pluginFolder = folder;
    context.cipher = std::make_shared<CBlowFish>(MakeSourceCipher());
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Workspace& Space() {
  static Workspace space;
  return space;
}

// The sample zopsters, compiled once, and their IsRelevant as thunks:
// [0] "sample" checks the host name without regard to case (an ordinary
// zopster's work), [1] "plain" makes an ordinal substring test.
struct Zopster {
  managed::GcHandle object;
  void* thunk = nullptr;

  Zopster(MonoAssembly* assembly, const char* klass) {
    managed::GcUnsafeScope unsafe;
    MonoObject* instance = managed::CreateInstance(assembly, "ZopsterNamespace", klass);
    if (instance == nullptr) return;
    object = managed::GcHandle(instance);
    MonoMethod* method = mono_class_get_method_from_name(mono_object_get_class(instance), "IsRelevant", 3);
    thunk = mono_method_get_unmanaged_thunk(method);
  }
};

MonoAssembly* SampleAssembly() {
  static MonoAssembly* assembly = managed::StartRuntime(ZOP_BENCH_PLUGIN_DIR)
                                      ? managed::CompileZopster(Space().context, Space().source, "Sample")
                                      : nullptr;
  return assembly;
}

Zopster& Sample(int64_t which = 0) {
  static Zopster sample(SampleAssembly(), "sample");
  static Zopster plain(SampleAssembly(), "plain");
  return which == 0 ? sample : plain;
}

using IsRelevantThunk = MonoBoolean (*)(MonoObject*, MonoObject*, MonoObject*, MonoObject*, MonoException**);

void BM_IsRelevant_Floor(benchmark::State& state) {
  Zopster& z = Sample(state.range(0));
  if (!z.thunk) return state.SkipWithError("sample zopster not loaded");
  managed::ThreadScope attached;
  auto thunk = reinterpret_cast<IsRelevantThunk>(z.thunk);
  // A host thread comes in from native code: one unsafe region per call is
  // what making the string safely costs, here as in the cached call.
  for (auto _ : state) {
    managed::GcUnsafeScope unsafe;
    MonoException* exc = nullptr;
    auto* url = reinterpret_cast<MonoObject*>(managed::NewString(kUrl));
    benchmark::DoNotOptimize(thunk(z.object.Target(), url, nullptr, nullptr, &exc));
  }
}
BENCHMARK(BM_IsRelevant_Floor)->Arg(0)->Arg(1);

void BM_IsRelevant_Cached(benchmark::State& state) {
  Zopster& z = Sample(state.range(0));
  if (!z.object) return state.SkipWithError("sample zopster not loaded");
  bool answer = false;
  for (auto _ : state) benchmark::DoNotOptimize(answer = managed::IsRelevant(z.object, kUrl));
  if (!answer) state.SkipWithError("IsRelevant answered false");
}
BENCHMARK(BM_IsRelevant_Cached)->Arg(0)->Arg(1);

void BM_IsRelevant_UncachedInvokeMember(benchmark::State& state) {
  Zopster& z = Sample(state.range(0));
  if (!z.object) return state.SkipWithError("sample zopster not loaded");
  const managed::ManagedArg args[] = {managed::ManagedArg::Str(kUrl), managed::ManagedArg::Null(),
                                      managed::ManagedArg::Null()};
  managed::ThreadScope attached;
  for (auto _ : state) {
    managed::GcUnsafeScope unsafe;
    benchmark::DoNotOptimize(managed::InvokeMemberUncached(z.object.Target(), u"IsRelevant", args).IsTrue());
  }
}
BENCHMARK(BM_IsRelevant_UncachedInvokeMember)->Arg(0)->Arg(1);

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void Compile(benchmark::State& state, managed::CompilerRoad road) {
  Sample();  // runtime started
  managed::CompileContext context = Space().context;
  context.road = road;
  // One worker kept for the run, as a scan keeps its pool.
  managed::CompilerPool pool(context.pluginFolder, 1);
  if (road == managed::CompilerRoad::Workers) {
    context.pool = &pool;
    if (managed::CompileZopster(context, Space().source, "Sample") == nullptr) state.SkipWithError("no worker");
  }
  const long before = ResidentKiB();
  int failures = 0;
  for (auto _ : state) failures += managed::CompileZopster(context, Space().source, "Sample") == nullptr;
  state.counters["rss_growth_MiB"] = static_cast<double>(ResidentKiB() - before) / 1024.0;
  if (failures) state.SkipWithError("a compile failed");
}

void BM_Compile_InProcess(benchmark::State& state) { Compile(state, managed::CompilerRoad::InProcess); }
void BM_Compile_CompilerProcess(benchmark::State& state) { Compile(state, managed::CompilerRoad::Process); }
void BM_Compile_Worker(benchmark::State& state) { Compile(state, managed::CompilerRoad::Workers); }
BENCHMARK(BM_Compile_Worker)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile_InProcess)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile_CompilerProcess)->Iterations(10)->Unit(benchmark::kMillisecond);

constexpr size_t kMiB = 1 << 20;

std::vector<uint8_t> RandomMiB() {
  std::vector<uint8_t> data(kMiB);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

void BM_Decode_CBlowFish(benchmark::State& state) {
  const CBlowFish cipher = MakeSourceCipher();
  auto data = RandomMiB();
  for (auto _ : state) {
    cipher.Decode(data.data(), data.data(), static_cast<uint32_t>(data.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Decode_CBlowFish);

void BM_Decode_OpenSslLegacy(benchmark::State& state) {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-ECB", "provider=legacy");
  if (!legacy || !bf) return state.SkipWithError("no legacy Blowfish");
  const std::string_view key = kZopsterSourceKey.substr(0, 56);  // the provider takes at most 448 bits
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, bf, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  EVP_DecryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  auto data = RandomMiB();
  std::vector<uint8_t> out(kMiB + 8);
  for (auto _ : state) {
    int written = 0;
    EVP_DecryptUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(bf);
}
BENCHMARK(BM_Decode_OpenSslLegacy);

}  // namespace

BENCHMARK_MAIN();
