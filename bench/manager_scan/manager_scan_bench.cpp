// The manager measured side by side with bench/manager (built into the same
// executable, which provides main and the runtime floor):
//  - IsRelevant as the host calls it (adapter, manager, zopster and back) on
//    the same sample zopster and URL as bench/manager's floor and uncached
//    Type.InvokeMember;
//  - a load scan of 50 zopsters, cold (all compiled) and warm (libraries
//    current, nothing pre-registered), each in a fresh process as a host
//    start would be, with the resident memory the scan added per zopster.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "manager/managed_runtime.h"
#include "manager/zop_interface_native.h"
#include "manager/zopsters_manager_impl.h"
#include "tests/common/test_host.h"

namespace {

namespace fs = std::filesystem;
using namespace zop;

constexpr int kZopsters = 50;
constexpr char16_t kSampleID[] = u"5B0E7A21-3C4D-4E5F-8A9B-0C1D2E3F4A5B";
constexpr char16_t kPlainID[] = u"6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5C";
// The URL bench/manager asks its sample zopster about.
constexpr std::u16string_view kSampleUrl = u"http://files.example.com/file/AbCdEf123456/holiday-pictures.zip";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A plug-in folder of its own with the libraries zopsters need.
fs::path MakePluginFolder(const std::string& tag) {
  const fs::path folder = fs::temp_directory_path() / ("zop-scan-bench-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(folder);
  fs::create_directories(folder / "Zopsters");
  for (const char* f : {"VOzereZuvadera.Managed.dll", "RevividAzado.dll", "DereverOrazor.exe", "Microsoft.mshtml.dll",
                        "VOzereZuvadera.Compiler.exe"}) {
    fs::copy_file(fs::path(ZOP_BENCH_PLUGIN_DIR) / f, folder / f);
  }
  return folder;
}

// 50 copies of the fixture zopster, each with a class and identifier of its own.
void AddZopsters(const fs::path& folder) {
  const std::string good = ReadText(fs::path(ZOP_BENCH_ZOPSTERS) / "Good.Zopster.cs");
  for (int i = 0; i < kZopsters; ++i) {
    char id[13];
    std::snprintf(id, sizeof id, "%012d", i + 1);
    std::string text = Replace(good, "goodzopster", "zop" + std::to_string(i));
    text = Replace(text, "0C1D2E3F4A5B", id);
    std::ofstream(folder / "Zopsters" / ("Zop" + std::to_string(i) + ".cs"), std::ios::binary) << text;
  }
}

struct ScanFigures {
  double seconds = 0;
  double cpuSeconds = 0;
  long addedKiB = 0;
  int registered = 0;
};

// One scan in a fresh process (manager_scan_child).
ScanFigures ScanInChild(const fs::path& folder) {
  ScanFigures f;
  const std::string command = std::string(ZOP_BENCH_SCAN_CHILD) + " '" + folder.string() + "'";
  if (FILE* out = ::popen(command.c_str(), "r")) {
    if (std::fscanf(out, "%lf %lf %ld %d", &f.seconds, &f.cpuSeconds, &f.addedKiB, &f.registered) != 4) f = {};
    ::pclose(out);
  }
  return f;
}

void RemoveLibraries(const fs::path& folder) {
  for (int i = 0; i < kZopsters; ++i) {
    for (const char* ext : {".dll", ".dll.mdb"}) fs::remove(folder / ("Zop" + std::to_string(i) + ext));
  }
  fs::remove_all(folder / "Zopsters" / "Icons");
}

void Scan(benchmark::State& state, bool cold) {
  const fs::path folder = MakePluginFolder(cold ? "cold" : "warm");
  AddZopsters(folder);
  if (!cold) ScanInChild(folder);  // compiles every library once
  double addedKiB = 0, seconds = 0, cpuSeconds = 0;
  for (auto _ : state) {
    if (cold) RemoveLibraries(folder);
    const ScanFigures f = ScanInChild(folder);
    if (f.registered != kZopsters) {
      state.SkipWithError(("registered " + std::to_string(f.registered)).c_str());
      break;
    }
    state.SetIterationTime(f.seconds);
    seconds += f.seconds;
    cpuSeconds += f.cpuSeconds;
    addedKiB += static_cast<double>(f.addedKiB);
  }
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["ms_per_zopster"] = seconds * 1000.0 / runs / kZopsters;
  state.counters["cpu_ms_per_zopster"] = cpuSeconds * 1000.0 / runs / kZopsters;
  state.counters["rss_KiB_per_zopster"] = addedKiB / runs / kZopsters;
  fs::remove_all(folder);
}

void BM_LoadScan50_Cold(benchmark::State& state) { Scan(state, true); }
void BM_LoadScan50_Warm(benchmark::State& state) { Scan(state, false); }
BENCHMARK(BM_LoadScan50_Cold)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadScan50_Warm)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The zopsters whose IsRelevant bench/manager measures directly, loaded by
// the manager in this process, and their adapters as the host holds them:
// [0] bench/manager's "sample" itself; [1] the fixture zopster made to answer
// with the ordinal substring test of bench/manager's "plain".
struct LoadedSamples {
  testhost::TestHost host;
  IZopster* adapters[2] = {};

  LoadedSamples() {
    const fs::path folder = MakePluginFolder("adapter");
    fs::copy_file(ZOP_BENCH_SAMPLE, folder / "Zopsters" / "Sample.cs");
    std::string plain = ReadText(fs::path(ZOP_BENCH_ZOPSTERS) / "Good.Zopster.cs");
    plain = Replace(plain, "goodzopster", "plain");
    plain = Replace(plain, "0C1D2E3F4A5B", "0C1D2E3F4A5C");
    plain = Replace(plain, "URL.StartsWith(\"http://good.example/file/\", StringComparison.Ordinal)",
                    "URL.Contains(\"files.example.com\")");
    std::ofstream(folder / "Zopsters" / "Plain.cs", std::ios::binary) << plain;
    static ZopstersManager manager(folder);
    if (!managed::StartRuntime(folder)) return;
    InstallBridgeCallbacks();
    managed::ThreadScope attached;
    ZopstersManager::ThreadLoadZopsters();
    adapters[0] = host.Zopster(kSampleID);
    adapters[1] = host.Zopster(kPlainID);
  }
};

void BM_IsRelevant_Adapter(benchmark::State& state) {
  static LoadedSamples* samples = new LoadedSamples;  // the runtime outlives static teardown
  IZopster* adapter = samples->adapters[state.range(0)];
  if (!adapter) return state.SkipWithError("no adapter");
  const std::u16string url(kSampleUrl);
  int32_t answer = 0;
  for (auto _ : state) benchmark::DoNotOptimize(answer = adapter->IsRelevant(url.c_str()));
  if (answer != 1) state.SkipWithError("IsRelevant answered 0");
}
BENCHMARK(BM_IsRelevant_Adapter)->Arg(0)->Arg(1);

}  // namespace
