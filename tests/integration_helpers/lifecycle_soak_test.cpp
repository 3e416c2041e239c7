// The whole life of a few zopsters under load: edited and rescanned, updated
// from a local update server, and asked through helper processes, again and
// again, while host threads keep calling into them. At the end no helper or
// socket file is left, the host's registrations follow the newest source and
// every trace line a helper wrote arrived.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <regex>

#include "support/registry_edit.h"
#include "support/server_settings.h"
#include "tests/integration_helpers/oop_support.h"
#include "tests/update/test_server.h"

namespace zop::oop {
namespace {

using std::chrono::seconds;
using updatetest::Reply;
using updatetest::TestServer;

struct SoakZopster {
  const char* pFile;   // source file name in the zopsters folder
  const char* pClass;  // class name the file name gives
  const char16_t* pID;
};

constexpr SoakZopster kZopsters[] = {
    {"Soak.Alpha.cs", "soakalpha", u"50AC0000-0000-4000-8000-0000000000A1"},
    {"Soak.Beta.cs", "soakbeta", u"50AC0000-0000-4000-8000-0000000000B2"},
    {"Soak.Gamma.ecs", "soakgamma", u"50AC0000-0000-4000-8000-0000000000C3"},
};

// The version text of generation g; it orders as the generations do.
std::string Version(int g) { return "1." + std::to_string(100 + g); }

// Generation g of a zopster: version Version(g), links containing "gen<g>/",
// and an account request that writes one trace line (numbered by the
// caller) and answers with its generation.
std::string Source(const SoakZopster& z, int g) {
  const std::string gen = std::to_string(g);
  return ZopsterSource(
      z.pClass, platform::ToUtf8(z.pID),
      "        public string GetVersion() { return \"" + Version(g) +
          "\"; }\n"
          "        public int GetMaxConcurrentFreeDownloads() { return " +
          gen +
          "; }\n"
          "        public bool IsRelevant(string URL, object a, object b) { return URL.Contains(\"gen" +
          gen +
          "/\"); }\n"
          "        public string _GetAccountInfo(string Username, string Password, object unused) {\n"
          "            RevividAzado.Host.Trace(\"soak line \" + Username);\n"
          "            return \"<Gen>" +
          gen + "</Gen>\"; }",
      {"GetVersion", "GetMaxConcurrentFreeDownloads", "IsRelevant"});
}

std::u16string Url(int g) { return u"http://soak.example/gen" + platform::FromUtf8(std::to_string(g)) + u"/f"; }

// Pids of this process's children that are still running.
std::vector<pid_t> LiveChildren() {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream stat(ReadFile(entry.path() / "stat"));
    std::string pid, comm, state;
    pid_t parent = 0;
    stat >> pid >> comm >> state >> parent;
    if (parent == ::getpid() && state != "Z") children.push_back(std::stoi(pid));
  }
  return children;
}

class LifecycleSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    testhost::ProcessSandbox();
    for (const char16_t* name : {u"UpdateServer", u"SecureServer"}) {
      CRegistryEdit().SetString(HKEY_CURRENT_USER, kServerSettingsKey, name, platform::FromUtf8(server.Base()));
    }
    Offer(1);  // nothing newer than the first generation
    for (const SoakZopster& z : kZopsters) WriteSource(z, 1);
    ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
    ASSERT_TRUE(Rescan());
  }

  // The enciphered zopster is written as the update server would serve it.
  std::string Served(const SoakZopster& z, int g) {
    const std::string text = Source(z, g);
    if (!std::string(z.pFile).ends_with(".ecs")) return text;
    return ReadFile(Encipher(text));
  }
  fs::path Encipher(const std::string& text) {
    const fs::path plain = folder.path() / "plain.cs";
    const fs::path out = folder.path() / "enciphered.ecs";
    WriteFile(plain, text);
    const std::string command = std::string(ZOP_OOP_ZOPENCODE) + " " + plain.string() + " " + out.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    return out;
  }
  void WriteSource(const SoakZopster& z, int g) { WriteFile(folder.Zopsters() / z.pFile, Served(z, g)); }

  // The update server offers generation g of every zopster.
  void Offer(int g) {
    std::string offers;
    for (const SoakZopster& z : kZopsters) {
      const std::string path = "/gen" + std::to_string(g) + "/" + z.pFile;
      if (g > 1) server.Serve(path, Reply{200, Served(z, g)});
      offers += "<Zopster><ID>" + platform::ToUtf8(z.pID) + "</ID><SourceFileName>" + z.pFile +
                "</SourceFileName><Version>" + Version(g) + "</Version><Download>" + server.Base() + path +
                "</Download></Zopster>";
    }
    server.Serve("/xml/Zopsters.aspx",
                 Reply{200, "<VOzereZuvaderaUpdate><Zopsters>" + offers + "</Zopsters></VOzereZuvaderaUpdate>"});
  }

  // Every scan and every update run ends with the stamp.
  bool Rescan() { return host.Plugin()->LoadZopsters() == 0 && WaitForStamp(); }
  bool Update() { return host.Plugin()->CheckForUpdate() == 0 && WaitForStamp(); }
  bool WaitForStamp() { return host.GetJournal().WaitFor("SetInt64", ++nStamps, seconds(240)); }

  // The generation a helper runs for the zopster; the request writes trace
  // line n.
  std::u16string HelperGeneration(const SoakZopster& z, int n) {
    IZopster* adapter = host.Zopster(z.pID);
    if (adapter == nullptr) return u"no adapter";
    std::u16string buffer(4096, u'#');
    const std::u16string xml = u"<R><Username>" + platform::FromUtf8(std::to_string(n)) + u"</Username></R>";
    adapter->InvokeZopster(u"_GetAccountInfo", xml.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()));
    return Element(std::u16string(buffer.c_str()), u"Gen");
  }

  test::IpcFolder ipc;  // first: the module's service opens in it while loading
  TestServer server;
  PluginFolder folder;
  TestHost host;
  size_t nStamps = 0;
};

// The adapters the host threads call, with a reference of their own each, as
// a host holds the adapters it uses: published by the test's thread while no
// scan or run can replace them.
class HeldAdapters {
 public:
  ~HeldAdapters() { Publish({}); }
  void Publish(std::vector<IZopster*> adapters) {
    for (IZopster* z : adapters) z->AddRef();
    std::lock_guard guard(m_lock);
    for (IZopster* z : m_adapters) z->Release();
    m_adapters = std::move(adapters);
  }
  // One adapter, referenced for the caller; null when none is published.
  IZopster* Take(size_t i) {
    std::lock_guard guard(m_lock);
    if (m_adapters.empty()) return nullptr;
    IZopster* z = m_adapters[i % m_adapters.size()];
    z->AddRef();
    return z;
  }

 private:
  std::mutex m_lock;
  std::vector<IZopster*> m_adapters;
};

TEST_F(LifecycleSoak, EditRescanUpdateAndHelpersUnderHostCallsSlow) {
  // Host threads call the adapters the whole time; every answer must be one
  // a generation of the zopster gives.
  HeldAdapters held;
  const auto publish = [&] {
    std::vector<IZopster*> adapters;
    for (const SoakZopster& z : kZopsters) {
      if (IZopster* adapter = host.Zopster(z.pID)) adapters.push_back(adapter);
    }
    held.Publish(std::move(adapters));
  };
  publish();
  std::atomic<bool> stop{false};
  std::atomic<int> generationSeen{1};
  std::atomic<long> calls{0}, oddAnswers{0};
  std::vector<std::thread> callers;
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  } joiner{stop, callers};
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&] {
      for (size_t i = 0; !stop; ++i) {
        IZopster* adapter = held.Take(i);
        if (adapter == nullptr) continue;
        const int g = generationSeen;
        const int32_t nFree = adapter->GetMaxConcurrentFreeDownloads();
        adapter->IsRelevant(Url(g).c_str());
        GetText(adapter, &IZopster::GetVersion);
        adapter->Release();
        if (nFree < 1 || nFree > g + 1) ++oddAnswers;
        ++calls;
      }
    });
  }

  const auto start = std::chrono::steady_clock::now();
  int generation = 1, line = 0, cycles = 0;
  while (cycles < 3 || (std::chrono::steady_clock::now() - start < seconds(40) && cycles < 8)) {
    ++cycles;
    generation += 1;  // edited here, found by a rescan
    for (const SoakZopster& z : kZopsters) WriteSource(z, generation);
    ASSERT_TRUE(Rescan());
    publish();
    generationSeen = generation;
    generation += 1;  // offered by the update server
    Offer(generation);
    ASSERT_TRUE(Update());
    publish();
    generationSeen = generation;
    for (const SoakZopster& z : kZopsters) {
      EXPECT_EQ(HelperGeneration(z, ++line), platform::FromUtf8(std::to_string(generation))) << z.pFile;
    }
  }
  stop = true;
  for (std::thread& t : callers) t.join();
  callers.clear();
  RecordProperty("cycles", cycles);
  RecordProperty("host_calls", static_cast<int>(calls.load()));
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(oddAnswers.load(), 0);

  // The registration the host holds for each zopster is the newest source's.
  for (const SoakZopster& z : kZopsters) {
    IZopster* adapter = host.Zopster(z.pID);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(GetText(adapter, &IZopster::GetVersion), platform::FromUtf8(Version(generation)));
    EXPECT_EQ(adapter->GetMaxConcurrentFreeDownloads(), generation);
    EXPECT_EQ(adapter->IsRelevant(Url(generation).c_str()), 1) << z.pFile;
    EXPECT_EQ(adapter->IsRelevant(Url(generation - 1).c_str()), 0) << z.pFile;
  }

  // Helpers end on their own once they have answered.
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!LiveChildren().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(LiveChildren().empty());
  static const std::regex kLaunchIdentity("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}.*");
  for (const auto& entry : fs::directory_iterator(ipc.Path())) {
    EXPECT_FALSE(std::regex_match(entry.path().filename().string(), kLaunchIdentity)) << entry.path();
  }

  const std::string trace = host.ReadTrace();
  for (int n = 1; n <= line; ++n) {
    EXPECT_NE(trace.find("soak line " + std::to_string(n) + "\r\n"), std::string::npos) << "line " << n;
  }
  EXPECT_EQ(trace.find("Errors compiling"), std::string::npos);
  EXPECT_EQ(trace.find(kTracePrefix), std::string::npos);
}

}  // namespace
}  // namespace zop::oop
