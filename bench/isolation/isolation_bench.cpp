// The isolation mode's costs, side by side in one run:
//  - IsRelevant as the host calls it through the isolation mode (adapter,
//    supervisor, socket pair, zopster host, zopster and back), through the
//    in-process adapter, and a bare frame ping-pong over a socket pair
//    between two processes (the transport's floor);
//  - a warm load scan of 50 zopsters with the mode on and off, from the
//    host's LoadZopsters until the host has every adapter, each in a fresh
//    process as a host start would be (the zopster host's start included);
//  - the host process's resident memory after that scan, mode on and off,
//    and the zopster host's own.
// Run with --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
// and compare medians (the machine is shared; the first three are repeated
// as asked, the scans are five fresh processes each).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "isolation/settings.h"
#include "manager/managed_runtime.h"
#include "manager/zop_interface_native.h"
#include "manager/zopsters_manager_impl.h"
#include "platform/framed_socket.h"
#include "support/plugin_layout.h"
#include "support/registry_edit.h"
#include "support/server_settings.h"
#include "tests/common/test_host.h"

namespace {

namespace fs = std::filesystem;
using namespace zop;
using Clock = std::chrono::steady_clock;

constexpr int kZopsters = 50;
constexpr char16_t kIsolatedID[] = u"6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5B";  // the fixture's own
constexpr char16_t kInProcessID[] = u"6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5C";
constexpr char16_t kUrl[] = u"http://good.example/file/abc";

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

fs::path MakePluginFolder(const std::string& tag) {
  const fs::path folder = fs::temp_directory_path() / ("zop-iso-bench-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(folder);
  fs::create_directories(layout::ZopstersFolder(folder));
  for (const char* f : layout::RuntimeFiles()) fs::copy_file(fs::path(ZOP_BENCH_PLUGIN_DIR) / f, folder / f);
  return folder;
}

// The fixture zopster under another class name and identifier suffix.
void AddGood(const fs::path& folder, const std::string& name, const std::string& idSuffix) {
  std::string text = ReadText(fs::path(ZOP_BENCH_ZOPSTERS) / "Good.Zopster.cs");
  std::string className = Replace(name, ".", "");
  for (char& c : className) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  text = Replace(text, "goodzopster", className);
  text = Replace(text, "0C1D2E3F4A5B", idSuffix);
  std::ofstream(layout::ZopstersFolder(folder) / (name + ".cs"), std::ios::binary) << text;
}

void SetIsolation(bool on) {
  CRegistryEdit().SetDWORD(HKEY_CURRENT_USER, kServerSettingsKey, isolation::kIsolateZopsters, on ? 1 : 0);
}

long ResidentKiB(pid_t pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The zopster host: the child of this process running its program.
pid_t ZopsterHostPid() {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (!ec && exe.filename().string().starts_with(layout::kZopsterHost)) return pid;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- IsRelevant

// One test host; the isolated adapter comes from the module loaded with the
// mode on, the in-process one from the manager linked into this program
// (its own copy, read with the mode off).
struct Adapters {
  testhost::TestHost host;
  IZopster* isolated = nullptr;
  IZopster* inProcess = nullptr;

  Adapters() {
    const fs::path inFolder = MakePluginFolder("inprocess");
    AddGood(inFolder, "InProcess", "0C1D2E3F4A5C");
    SetIsolation(false);
    static ZopstersManager manager(inFolder);
    if (managed::StartRuntime(inFolder)) {
      InstallBridgeCallbacks();
      managed::ThreadScope attached;
      ZopstersManager::ThreadLoadZopsters();
      inProcess = host.Zopster(kInProcessID);
    }
    const fs::path isoFolder = MakePluginFolder("isolated");
    AddGood(isoFolder, "Good.Zopster", "0C1D2E3F4A5B");
    SetIsolation(true);
    if (host.LoadPlugin((isoFolder / layout::kModuleFile).string()) != Z_OK || host.InitPlugin() != Z_OK) return;
    host.Plugin()->LoadZopsters();
    for (int i = 0; i < 1200 && host.Zopster(kIsolatedID) == nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    isolated = host.Zopster(kIsolatedID);
    // The first calls wait for the zopster host's scan to end.
    for (int i = 0; i < 600 && isolated != nullptr && isolated->IsRelevant(kUrl) != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

Adapters& TheAdapters() {
  static Adapters* adapters = new Adapters;  // the runtime and the zopster host outlive static teardown
  return *adapters;
}

void IsRelevant(benchmark::State& state, IZopster* adapter) {
  if (adapter == nullptr) return state.SkipWithError("no adapter");
  int32_t answer = 0;
  for (auto _ : state) benchmark::DoNotOptimize(answer = adapter->IsRelevant(kUrl));
  if (answer != 1) state.SkipWithError("IsRelevant answered 0");
}

void BM_IsRelevant_Isolated(benchmark::State& state) { IsRelevant(state, TheAdapters().isolated); }
void BM_IsRelevant_InProcess(benchmark::State& state) { IsRelevant(state, TheAdapters().inProcess); }

// A frame of the size of an IsRelevant request there and back between two
// processes over a socket pair.
void BM_SocketPairPingPong(benchmark::State& state) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return state.SkipWithError("socketpair");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    std::string frame;
    while (platform::ReadFrame(pair[1], 1 << 20, frame) == platform::FrameStatus::Ok) {
      if (!platform::WriteFrame(pair[1], frame)) break;
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  const std::string request(400, 'x');
  std::string answer;
  for (auto _ : state) {
    platform::WriteFrame(pair[0], request);
    platform::ReadFrame(pair[0], 1 << 20, answer);
  }
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
}

BENCHMARK(BM_IsRelevant_Isolated);
BENCHMARK(BM_IsRelevant_InProcess);
BENCHMARK(BM_SocketPairPingPong);

// ---------------------------------------------------------------- scan and memory

struct ScanFigures {
  double seconds = 0;
  long hostKiB = 0;
  long zopsterHostKiB = 0;
  int registered = 0;
};

// One host start in a fresh process (this program with --scan-child).
ScanFigures ScanInChild(const fs::path& folder, bool isolated) {
  ScanFigures f;
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return f;
  const std::string command =
      std::string(self) + " --scan-child " + (isolated ? "on" : "off") + " '" + folder.string() + "'";
  if (FILE* out = ::popen(command.c_str(), "r")) {
    if (std::fscanf(out, "%lf %ld %ld %d", &f.seconds, &f.hostKiB, &f.zopsterHostKiB, &f.registered) != 4) f = {};
    ::pclose(out);
  }
  return f;
}

void Scan(benchmark::State& state, bool isolated) {
  const fs::path folder = MakePluginFolder(isolated ? "scan-on" : "scan-off");
  for (int i = 0; i < kZopsters; ++i) {
    char id[13];
    std::snprintf(id, sizeof id, "%012d", i + 1);
    AddGood(folder, "Zop" + std::to_string(i), id);
  }
  ScanInChild(folder, isolated);  // compiles every library once: the scans measured are warm
  double hostKiB = 0, zopsterHostKiB = 0;
  for (auto _ : state) {
    const ScanFigures f = ScanInChild(folder, isolated);
    if (f.registered != kZopsters) {
      state.SkipWithError(("registered " + std::to_string(f.registered)).c_str());
      break;
    }
    state.SetIterationTime(f.seconds);
    hostKiB += static_cast<double>(f.hostKiB);
    zopsterHostKiB += static_cast<double>(f.zopsterHostKiB);
  }
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["host_rss_MiB"] = hostKiB / runs / 1024;
  state.counters["zopster_host_rss_MiB"] = zopsterHostKiB / runs / 1024;
  fs::remove_all(folder);
}

void BM_WarmScan50_Isolated(benchmark::State& state) { Scan(state, true); }
void BM_WarmScan50_InProcess(benchmark::State& state) { Scan(state, false); }
BENCHMARK(BM_WarmScan50_Isolated)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmScan50_InProcess)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The child: loads the module from the folder with the mode on or off, asks
// for the load scan and waits until the host has every zopster's adapter.
// Prints "<seconds> <host KiB> <zopster host KiB> <registered>".
int ScanChild(bool isolated, const fs::path& folder) {
  testhost::TestHost host;
  SetIsolation(isolated);
  if (host.LoadPlugin((folder / layout::kModuleFile).string()) != Z_OK || host.InitPlugin() != Z_OK) return 1;
  const auto start = Clock::now();
  host.Plugin()->LoadZopsters();
  const auto deadline = start + std::chrono::seconds(300);
  while (host.GetJournal().Count("AddZopster") < kZopsters && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%f %ld %ld %zu\n", seconds, ResidentKiB(0), isolated ? ResidentKiB(ZopsterHostPid()) : 0L,
              host.GetJournal().Count("AddZopster"));
  std::fflush(stdout);
  std::_Exit(0);  // a host keeps its plug-in to the end: no teardown
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--scan-child") return ScanChild(std::string(argv[2]) == "on", argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::_Exit(0);
}
