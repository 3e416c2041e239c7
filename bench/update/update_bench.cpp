// Side by side, in one run:
//   StoreSiteList/20000        a 20 000-line site list into the registry
//   OneFileOneFsync/20000      baseline: the same lines into one file, one fsync
//   StoreUnsortedValues/20000  the same values handed to the registry in
//                              numeric order ("1", "2", ...), which the store
//                              must sort (the site lists come in name order)
//   FetchZopsterFiles/1000     1 000 small files from a local server (the
//                              run's parallel fetch)
//   CurlOneProcess/1000        baseline: the curl tool fetching the same URLs
//                              from a config file in one process
//   UpdateRunInstalls/1000     a whole signed update run offering those 1 000
//                              zopsters with digests: fetch, check, stage,
//                              back up, move into place and "load" (loading
//                              itself is left out: no compiles)
// Targets: the list at most 1 s and at most 5x its baseline; the fetch at
// most 3 s. The disk's flush time drifts on a shared machine by a factor of
// ten within seconds, so compare the list with its baseline with
// --benchmark_enable_random_interleaving=true and repetitions: otherwise all
// repetitions of one run in a slow phase and all of the other in a fast one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "tests/update/test_server.h"
#include "support/registry_edit.h"
#include "support/server_settings.h"
#include "update/signature.h"
#include "update/site_lists.h"
#include "update/trust_settings.h"
#include "update/update_run.h"
#include "update/web_client.h"

namespace {

namespace fs = std::filesystem;

fs::path Scratch(const std::string& name) {
  const fs::path p = fs::temp_directory_path() / ("zop-update-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::vector<std::u16string> Lines(int64_t n) {
  std::vector<std::u16string> lines;
  for (int64_t i = 0; i < n; ++i)
    lines.push_back(u"unsupported-site-" + zop::platform::FromUtf8(std::to_string(i)) + u".example");
  return lines;
}

void StoreSiteList(benchmark::State& state) {
  const fs::path registry = Scratch("registry");
  ::setenv("ZOP_REGISTRY_DIR", registry.c_str(), 1);
  const std::vector<std::u16string> lines = Lines(state.range(0));
  for (auto _ : state) {
    if (!zop::update::StoreList(zop::update::kUnsupportedListKey, lines)) state.SkipWithError("store failed");
  }
}
BENCHMARK(StoreSiteList)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void OneFileOneFsync(benchmark::State& state) {
  const fs::path file = Scratch("file") / "list.txt";
  std::string text;
  for (const std::u16string& line : Lines(state.range(0))) text += zop::platform::ToUtf8(line) + "\n";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
}
BENCHMARK(OneFileOneFsync)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void StoreUnsortedValues(benchmark::State& state) {
  using namespace zop::platform;
  const fs::path registry = Scratch("unsorted");
  ::setenv("ZOP_REGISTRY_DIR", registry.c_str(), 1);
  UniqueKey key;
  if (RegCreateKeyEx(zop::HKEY_CURRENT_USER, zop::update::kUnsupportedListKey, KEY_ALL_ACCESS, key.put(), nullptr) != 0) {
    state.SkipWithError("no key");
    return;
  }
  const std::vector<std::u16string> lines = Lines(state.range(0));
  for (auto _ : state) {
    std::vector<std::u16string> names(lines.size());
    std::vector<RegValueView> values(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      names[i] = FromUtf8(std::to_string(i + 1));
      const auto* p = reinterpret_cast<const uint8_t*>(lines[i].c_str());
      values[i] = {names[i], REG_SZ, {p, (lines[i].size() + 1) * sizeof(char16_t)}};
    }
    if (RegReplaceValues(key.get(), values) != 0) state.SkipWithError("store failed");
  }
}
BENCHMARK(StoreUnsortedValues)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One server for both fetch benchmarks, serving n small zopster sources.
zop::updatetest::TestServer& Server(int64_t n) {
  static auto* server = new zop::updatetest::TestServer;
  static int64_t served = 0;
  for (; served < n; ++served) {
    server->Serve("/z/Z" + std::to_string(served) + ".cs",
                  zop::updatetest::Reply{200, std::string(2048, 'a' + static_cast<char>(served % 26))});
  }
  return *server;
}

void FetchZopsterFiles(benchmark::State& state) {
  auto& server = Server(state.range(0));
  const fs::path folder = Scratch("fetch");
  std::vector<zop::update::WebClient::FileJob> jobs;
  for (int64_t i = 0; i < state.range(0); ++i) {
    jobs.push_back({zop::platform::FromUtf8(server.Base() + "/z/Z" + std::to_string(i) + ".cs"),
                    folder / ("Z" + std::to_string(i) + ".cs")});
  }
  for (auto _ : state) {
    zop::update::WebClient client;
    const std::vector<bool> done = client.DownloadFiles(jobs, 8);
    if (std::count(done.begin(), done.end(), true) != state.range(0)) state.SkipWithError("a fetch failed");
  }
}
BENCHMARK(FetchZopsterFiles)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlOneProcess(benchmark::State& state) {
  auto& server = Server(state.range(0));
  const fs::path folder = Scratch("curl");
  const fs::path config = folder / "urls.conf";
  {
    std::ofstream out(config);
    for (int64_t i = 0; i < state.range(0); ++i) {
      out << "url = \"" << server.Base() << "/z/Z" << i << ".cs\"\noutput = \""
          << (folder / ("Z" + std::to_string(i) + ".cs")).string() << "\"\n";
    }
  }
  const std::string command = "curl --silent --fail --noproxy '*' -K " + config.string();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(CurlOneProcess)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef ZOP_UPDATE_VERSION_FIXTURE
void UpdateRunInstalls(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto& server = Server(n);
  const fs::path root = Scratch("run");
  ::setenv("ZOP_REGISTRY_DIR", (root / "registry").c_str(), 1);
  const fs::path plugin = root / "plugin";
  fs::create_directories(plugin / "Zopsters" / "Icons");
  std::ofstream(plugin / "Microsoft.mshtml.dll") << "interop";
  const auto pair = *zop::update::GenerateEd25519KeyPair();
  std::ofstream(plugin / zop::update::kUpdateKeysFile) << pair.publicPem;
  zop::CRegistryEdit().SetString(zop::HKEY_CURRENT_USER, zop::kServerSettingsKey, u"UpdateServer",
                                 zop::platform::FromUtf8(server.Base()));
  zop::CRegistryEdit().SetDWORD(zop::HKEY_CURRENT_USER, zop::kServerSettingsKey, zop::update::kUpdateMaxEntriesValue,
                                static_cast<uint32_t>(n));
  std::string xml = "<VOzereZuvaderaUpdate><Zopsters>";
  for (int64_t i = 0; i < n; ++i) {
    const std::string name = "Z" + std::to_string(i) + ".cs";
    xml += "<Zopster><ID>00000000-0000-4000-8000-" + std::to_string(100000000000 + i) + "</ID><SourceFileName>" + name +
           "</SourceFileName><Version>1.0</Version><Download>" + server.Base() + "/z/" + name + "</Download><Sha256>" +
           zop::update::Sha256Hex(std::string(2048, 'a' + static_cast<char>(i % 26))) + "</Sha256></Zopster>";
  }
  xml += "</Zopsters></VOzereZuvaderaUpdate>";
  server.Serve("/xml/Zopsters.aspx", zop::updatetest::Reply{200, xml, "text/xml"});
  server.Serve("/xml/Zopsters.aspx.sig",
               zop::updatetest::Reply{200, zop::update::EncodeBase64(*zop::update::SignEd25519(pair.privatePem, xml))});

  zop::update::UpdateEnvironment env;
  env.pluginFolder = plugin;
  env.pluginModulePath = ZOP_UPDATE_VERSION_FIXTURE;
  env.hostModulePath = "/proc/self/exe";
  int64_t nLoaded = 0;
  env.loadZopster = [&nLoaded](const fs::path&) { return ++nLoaded, true; };
  env.trace = [](const std::u16string&) {};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(plugin / "Zopsters");
    fs::create_directories(plugin / "Zopsters");
    nLoaded = 0;
    state.ResumeTiming();
    zop::update::ThreadCheckForUpdate(env);
    if (nLoaded != n) state.SkipWithError("not every zopster was installed");
  }
}
BENCHMARK(UpdateRunInstalls)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
#endif

}  // namespace

BENCHMARK_MAIN();
