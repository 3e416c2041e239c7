// Out-of-process requests through the test host and the real plug-in module:
//   - one synchronous "_GetAccountInfo" (start the helper under mono, wait
//     until it is ready, load the zopster library, call, answer), beside
//     the bare cost of starting the managed runtime with the helper and
//     letting it end at once;
//   - one callback from zopster code in a helper to the host and back
//     (IsDownloadActive, timed inside the helper over 2000 calls), beside the
//     same call made by a native client of the plug-in's service.
// Run with --benchmark_repetitions=N to get medians.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "callbacks/zop_interface_service.h"
#include "ipc/transport.h"
#include "platform/text.h"
#include "tests/common/test_host.h"
#include "zop/IZopster.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zop::IZopster;

constexpr char16_t kRemoteID[] = u"2B7E1C30-5A4D-4C3B-9E8F-7A6B5C4D3E2F";
constexpr int kCallbacksPerHelper = 2000;

fs::path g_pluginFolder;
IZopster* g_zopster = nullptr;

std::u16string AccountInfo(const std::u16string& user) {
  const std::u16string xml = u"<R><Username>" + user + u"</Username><Password>pw</Password></R>";
  std::u16string buffer(4096, u'\0');
  g_zopster->InvokeZopster(u"_GetAccountInfo", xml.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()));
  return buffer.c_str();
}

void BM_MonoStartAndExit(benchmark::State& state) {
  std::string args[] = {"mono", (g_pluginFolder / "DereverOrazor.exe").string()};
  char* argv[] = {args[0].data(), args[1].data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "mono", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_MonoStartAndExit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_AccountInfoRoundTrip(benchmark::State& state) {
  const std::u16string expected = u"<Account><User>bench</User><Password>pw</Password></Account>";
  for (auto _ : state) {
    if (AccountInfo(u"bench") != expected) state.SkipWithError("wrong answer");
  }
}
BENCHMARK(BM_AccountInfoRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_NativeServiceCallback(benchmark::State& state) {
  auto client = zop::ipc::Client::Connect(zop::kZopInterfaceServerAddress);
  if (!client) {
    state.SkipWithError("no service");
    return;
  }
  zop::ipc::Message request = zop::ipc::Message::Request(zop::kZopInterfaceContract, "IsDownloadActive");
  request.UInt("DownloadID", 1);
  for (auto _ : state) {
    auto answer = client->Call(request, 5000);
    if (!answer) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_NativeServiceCallback)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each iteration is one callback: the mean of a helper's timed series.
void BM_HelperCallback(benchmark::State& state) {
  const std::u16string order = u"callbacks:" + zop::platform::FromUtf8(std::to_string(kCallbacksPerHelper));
  for (auto _ : state) {
    const std::string answer = zop::platform::ToUtf8(AccountInfo(order));
    const double micros = std::strtod(answer.c_str(), nullptr);
    if (micros <= 0) state.SkipWithError("no timing from the helper");
    state.SetIterationTime(micros * 1e-6);
  }
}
BENCHMARK(BM_HelperCallback)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);

bool Prepare(zop::testhost::TestHost& host) {
  char szRoot[] = "/tmp/zopoopbench.XXXXXX";
  if (::mkdtemp(szRoot) == nullptr) return false;
  const fs::path root = szRoot;
  fs::create_directories(root / "ipc");
  fs::permissions(root / "ipc", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("ZOP_IPC_DIR", (root / "ipc").c_str(), 1);
  g_pluginFolder = root / "plugin";
  fs::create_directories(g_pluginFolder / "Zopsters");
  for (const char* f : {"VOzereZuvadera.dll", "VOzereZuvadera.Managed.dll", "RevividAzado.dll", "DereverOrazor.exe",
                        "Microsoft.mshtml.dll", "VOzereZuvadera.Compiler.exe"}) {
    fs::copy_file(fs::path(ZOP_BENCH_PLUGIN_DIR) / f, g_pluginFolder / f);
  }
  fs::copy_file(ZOP_BENCH_ZOPSTER, g_pluginFolder / "Zopsters" / "Remote.Zopster.cs");

  if (host.LoadPlugin((g_pluginFolder / "VOzereZuvadera.dll").string()) != zop::Z_OK) return false;
  if (host.InitPlugin() != zop::Z_OK || host.Plugin() == nullptr) return false;
  host.Plugin()->LoadZopsters();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (host.Zopster(kRemoteID) == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_zopster = host.Zopster(kRemoteID);
  return g_zopster != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  zop::testhost::HostScript script;
  script.downloadStates[1] = 1;
  zop::testhost::TestHost host(script);
  if (!Prepare(host)) {
    std::fprintf(stderr, "the plug-in or the remote zopster did not load\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_pluginFolder.parent_path(), ec);
  return 0;
}
