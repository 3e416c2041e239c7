// Lines per second of the tracer writing level-3 lines to its file, against
// a plain loop that builds the same line with snprintf (local time, thread
// id, message) and writes it with one write(2).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/text.h"
#include "support/registry_edit.h"
#include "support/tracer.h"

namespace {

namespace fs = std::filesystem;

// Creates one temporary folder on the first call, with mkdtemp filling in the XXXXXX in place, and
// points ZOP_REGISTRY_DIR at a registry folder inside it; a failed mkdtemp aborts the run. Later
// calls return the same path.
std::string& Folder() {
  static std::string folder = [] {
    std::string pattern = (fs::temp_directory_path() / "zop-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("ZOP_REGISTRY_DIR", (pattern + "/registry").c_str(), 1);
    return pattern;
  }();
  return folder;
}

void BM_BaselineSnprintfWrite(benchmark::State& state) {
  const std::string path = Folder() + "/baseline.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  char line[4096];
  int i = 0;
  // Each iteration reads the clock, formats the line and writes it with one append, so the loop
  // times the whole per-line cost the tracer pays too; ++i keeps each line different.
  for (auto _ : state) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    const int n = std::snprintf(
        line, sizeof line, "<%02d/%02d/%d %02d:%02d:%02d::%03d 0x%X> [Bench::Line] item %d of the run, %s\r\n",
        local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
        static_cast<int>(now.tv_nsec / 1000000), static_cast<unsigned>(::syscall(SYS_gettid)), ++i, "status text abc");
    benchmark::DoNotOptimize(::write(fd, line, static_cast<size_t>(n)));
  }
  ::close(fd);
  fs::remove(path);
  state.SetItemsProcessed(state.iterations());
}

void BM_TracerTraceV(benchmark::State& state) {
  zop::CRegistryEdit edit;
  const std::u16string key = u"Software\\Bench\\Tracer";
  // The settings are written under Software\Bench\Tracer before Initialize, which is given
  // Software\Bench, and the trace folder is the benchmark's own temporary one.
  edit.SetDWORD(zop::HKEY_CURRENT_USER, key, u"TraceLevel", 3);
  edit.SetDWORD(zop::HKEY_CURRENT_USER, key, u"TraceDestination", 2);
  edit.SetDWORD(zop::HKEY_CURRENT_USER, key, u"TracerDoBackup", 0);
  edit.SetString(zop::HKEY_CURRENT_USER, key, u"TraceFolder", zop::platform::U16(Folder()));
  auto* pTracer = new zop::NvTracer;
  pTracer->AddRef();
  if (pTracer->Initialize(u"bench.log", zop::HKEY_CURRENT_USER, u"Software\\Bench", 0, nullptr, 0) != zop::Z_OK) {
    // After SkipWithError the state loop below runs no iterations.
    state.SkipWithError("Initialize failed");
  }
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pTracer->Trace(u"[Bench::Line] item %d of the run, %s", ++i, u"status text abc"));
  }
  pTracer->Release();
  fs::remove(Folder() + "/bench.log");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BaselineSnprintfWrite)->UseRealTime();
BENCHMARK(BM_TracerTraceV)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Folder is called first so the environment variable is set before any benchmark runs;
  // remove_all at the end deletes the logs and the registry folder together.
  Folder();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(Folder());
  return 0;
}
