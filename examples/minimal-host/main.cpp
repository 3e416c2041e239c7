// minimal-host: a complete host of the zopsters manager plug-in in one file,
// built against the installed kit only (the zop/*.h headers).
//
//   minimal-host URL --zopster FILE [--captcha-cmd CMD] [-o DIR] [--runtime DIR]
//
// It makes a writable plug-in folder (a copy of the installed runtime files
// and the zopster FILE), loads and starts the plug-in, lists the zopsters it
// registers, runs one free download of URL printing every call the plug-in
// makes into the host, and fetches the final link it is handed. Exit status
// 0 when the file arrived. docs/host-guide.md explains each step.
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zop/IHostInterfaces.h"
#include "zop/IInterfaceFactory.h"
#include "zop/exports.h"
#include "zop/iids.h"
#include "zop/query_interface.h"

#ifndef ZOPSTERS_MODULE_DIR
#define ZOPSTERS_MODULE_DIR ""
#endif

using namespace zop;
namespace fs = std::filesystem;

// ---- Text: the boundary passes NUL-terminated UTF-16; we print UTF-8. ----

std::string Utf8(const char16_t* p) {
  std::string out;
  for (; p != nullptr && *p != 0; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (*++p - 0xDC00);
    if (c < 0x80)
      out += char(c);
    else if (c < 0x800)
      out += {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
    else if (c < 0x10000)
      out += {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
    else
      out +=
          {char(0xF0 | c >> 18), char(0x80 | (c >> 12 & 0x3F)), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
  }
  return out;
}

std::u16string Utf16(const std::string& s) {  // enough for paths, links and answers (ASCII here)
  return std::u16string(s.begin(), s.end());
}

// Text the plug-in asks for goes into its buffer of nSize units: cut to fit,
// always terminated.
void CopyOut(const std::u16string& s, char16_t* pBuffer, int32_t nSize) {
  if (pBuffer == nullptr || nSize < 1) return;
  const size_t n = std::min(s.size(), size_t(nSize - 1));
  std::copy_n(s.data(), n, pBuffer);
  pBuffer[n] = 0;
}

// ---- What the host learns, shared between the plug-in's threads and main. ----

struct Outcome {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<IZopster*> zopsters;  // one reference held on each
  IZopstersPlugin* pPlugin = nullptr;
  IPluginInfo* pInfo = nullptr;
  IPluginLog* pLog = nullptr;
  std::string strInfoXml;      // UpdateDownloadInfo: the final link
  std::string strFailure;      // DownloadError / DownloadBlocked / PremiumRequired
  int32_t nDownloadState = 0;  // IFileProperties: 0 while our download is active
} g;

// Callbacks arrive on the plug-in's threads, several at a time: print whole lines.
void Print(const std::string& s) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

template <class I>
void Keep(I*& slot, I* p) {  // a pointer kept beyond the call needs its own reference
  if (p != nullptr) p->AddRef();
  {
    std::lock_guard<std::mutex> guard(g.lock);
    std::swap(slot, p);
  }
  if (p != nullptr) p->Release();  // outside the lock: a release may call back
}

void Done(std::string* pField, const std::string& s) {
  {
    std::lock_guard<std::mutex> guard(g.lock);
    *pField = s;
  }
  g.changed.notify_all();
}

// ---- The host's interface registry, handed to the plug-in by LoadFactory. ----
// The plug-in only looks interfaces up (QueryInterface, QueryInterfaceByID);
// a host that offers no subscriptions or window messages refuses the rest.

class HostRegistry : public IInterfaceFactory {
 public:
  ~HostRegistry() override {
    for (auto& [key, p] : m_objects) p->Release();
  }

  ZRESULT QueryInterfaceByID(GUID iid, void** pp, uint32_t nID) override {
    IQueryInterface* p = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (auto& [key, object] : m_objects)
        if (key.first == iid && key.second == nID) p = object;
    }
    // The object's own QueryInterface adds the caller's reference.
    return p != nullptr ? p->QueryInterface(iid, pp) : Z_FAIL;
  }
  ZRESULT QueryInterface(GUID iid, void** pp) override { return QueryInterfaceByID(iid, pp, 0); }
  ZRESULT GetInterface(GUID iid, void** pp) override { return QueryInterface(iid, pp); }
  ZRESULT AddInterfaceByID(GUID iid, IQueryInterface* p, uint32_t nID) override {
    p->AddRef();  // the registry holds one reference on each object
    std::lock_guard<std::mutex> guard(m_lock);
    m_objects.push_back({{iid, nID}, p});
    return Z_OK;
  }
  ZRESULT AddInterface(GUID iid, IQueryInterface* p) override { return AddInterfaceByID(iid, p, 0); }
  ZRESULT AddAndAttachInterface(GUID iid, IQueryInterface* p) override {
    AddInterface(iid, p);
    return Z_OK;
  }
  // Not offered by this host.
  ZRESULT ReplaceInterface(GUID, IQueryInterface*) override { return Z_FAIL; }
  ZRESULT ReplaceInterfaceByID(GUID, IQueryInterface*, uint32_t) override { return Z_FAIL; }
  ZRESULT RemoveInterface(GUID) override { return Z_FAIL; }
  ZRESULT RemoveInterfaceByID(GUID, uint32_t) override { return Z_OK; }
  ZRESULT AddSink(GUID, IUnknownInterface*) override { return Z_FAIL; }
  ZRESULT AddSinkForKey(GUID, IUnknownInterface*, uint32_t) override { return Z_FAIL; }
  ZRESULT RemoveSink(GUID, IUnknownInterface*) override { return Z_FAIL; }
  ZRESULT RemoveSinkForKey(GUID, IUnknownInterface*, uint32_t) override { return Z_FAIL; }
  ZRESULT AddWindow(GUID, HWND) override { return Z_FAIL; }
  ZRESULT AddWindowForKey(GUID, HWND, uint32_t) override { return Z_FAIL; }
  ZRESULT RemoveWindow(GUID, HWND) override { return Z_FAIL; }
  ZRESULT RemoveWindowForKey(GUID, HWND, uint32_t) override { return Z_FAIL; }
  ZRESULT PostMessage(GUID, uint32_t, uintptr_t, intptr_t) override { return Z_FAIL; }
  ZRESULT PostMessageForKey(GUID, uint32_t, intptr_t, uint32_t, BOOL) override { return Z_FAIL; }
  ZRESULT SendMessage(GUID, uint32_t, uintptr_t, intptr_t) override { return Z_FAIL; }
  ZRESULT SendMessageForKey(GUID, uint32_t, intptr_t, uint32_t, BOOL) override { return Z_FAIL; }
  ZRESULT PostEvent(IQueryInterface*, uint32_t, uintptr_t, intptr_t, uint32_t, BOOL) override { return Z_FAIL; }
  ZRESULT SendEvent(IQueryInterface*, uint32_t, uintptr_t, intptr_t, uint32_t, BOOL) override { return Z_FAIL; }

 private:
  std::mutex m_lock;
  std::vector<std::pair<std::pair<GUID, uint32_t>, IQueryInterface*>> m_objects;
};

HostRegistry* g_pRegistry = nullptr;

// The plug-in looks these two up in the main program (the kit's link options
// export them). LoadFactory hands out one reference; ReleaseFactory takes it back.
extern "C" __attribute__((visibility("default"))) ZRESULT LoadFactory(void** ppFactory) {
  if (ppFactory == nullptr || g_pRegistry == nullptr) return Z_FAIL;
  g_pRegistry->AddRef();
  *ppFactory = static_cast<IInterfaceFactory*>(g_pRegistry);
  return Z_OK;
}

extern "C" __attribute__((visibility("default"))) ZRESULT ReleaseFactory(void* pFactory) {
  if (pFactory == nullptr) return Z_FAIL;
  static_cast<IInterfaceFactory*>(pFactory)->Release();
  return Z_OK;
}

// ---- The host's objects. Each is registered under its identifier. ----

struct PluginFactory : IPluginFactory, CQueryInterface {
  PluginFactory() { AddView<IPluginFactory>(IID_PluginFactory, this); }
  ZRESULT AddPluginInfo(IPluginInfo* p) override {
    Print("AddPluginInfo");
    Keep(g.pInfo, p);
    return Z_OK;
  }
  ZRESULT ConfirmPlugin(GUID id) override {  // a host accepts only plug-ins it knows
    Print("ConfirmPlugin");
    return id == CSHARP_ZOPSTERS_IDENTITY ? Z_OK : Z_FAIL;
  }
  ZRESULT SetPluginLog(GUID, IPluginLog* p) override {
    Print("SetPluginLog");
    Keep(g.pLog, p);
    return Z_OK;
  }
};

struct ZopstersFactory : IZopstersFactory, CQueryInterface {
  ZopstersFactory() { AddView<IZopstersFactory>(IID_ZopstersFactory, this); }
  ZRESULT SetZopstersPlugin(IZopstersPlugin* p) override {
    Print("SetZopstersPlugin");
    Keep(g.pPlugin, p);
    return Z_OK;
  }
  ZRESULT AddZopster(IZopster* p) override {
    char16_t szName[256];
    p->GetName(szName, 256);  // calls back into the plug-in are allowed here
    Print("AddZopster " + Utf8(szName));
    p->AddRef();
    {
      std::lock_guard<std::mutex> guard(g.lock);
      g.zopsters.push_back(p);
    }
    g.changed.notify_all();
    return Z_OK;
  }
  ZRESULT RemoveZopster(const char16_t* pID) override {
    Print("RemoveZopster " + Utf8(pID));
    return Z_OK;
  }
};

struct RegistryData : IRegistryData, CQueryInterface {
  RegistryData() { AddView<IRegistryData>(IID_RegistryData, this); }
  ZRESULT ReadDword(HKEY, const char16_t* pKey, const char16_t* pName, uint32_t* pValue) override {
    Print("ReadDword " + Utf8(pKey) + "\\" + Utf8(pName));
    // The plug-in starts only where the host reports the .NET 3.5 runtime.
    if (Utf8(pKey) == "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v3.5" && Utf8(pName) == "Install") {
      *pValue = 1;
      return Z_OK;
    }
    return 2;  // not found; *pValue untouched
  }
  ZRESULT SetInt64(const char16_t* pName, int64_t n, int32_t) override {
    Print("SetInt64 " + Utf8(pName) + " = " + std::to_string(n));
    return Z_OK;
  }
};

struct ConfigMgr : IConfigMgr, CQueryInterface {
  explicit ConfigMgr(std::string strTemp) : m_strTemp(std::move(strTemp)) { AddView<IConfigMgr>(IID_ConfigMgr, this); }
  ZRESULT GetTempFolder(char16_t* pBuffer, int32_t nLength) override {
    Print("GetTempFolder");
    CopyOut(Utf16(m_strTemp), pBuffer, nLength);
    return Z_OK;
  }
  std::string m_strTemp;
};

// One per download, registered under the download number: the zopster asks
// whether its download is still wanted.
struct FileProperties : IFileProperties, CQueryInterface {
  FileProperties() { AddView<IFileProperties>(IID_FileProperties, this); }
  int32_t GetState() override {
    std::lock_guard<std::mutex> guard(g.lock);
    return g.nDownloadState;
  }
};

struct DownloadCommands : IDownloadCommands, CQueryInterface {
  explicit DownloadCommands(std::string strCaptchaCmd) : m_strCaptchaCmd(std::move(strCaptchaCmd)) {
    AddView<IDownloadCommands>(IID_DownloadCommands, this);
  }
  ZRESULT RequestNewURL(const char16_t* p) override {
    Print("RequestNewURL " + Utf8(p));
    return Z_OK;
  }
  ZRESULT RequestNewUrlXml(const char16_t* p) override {
    Print("RequestNewUrlXml " + Utf8(p));
    return Z_OK;
  }
  ZRESULT DownloadBlocked(uint32_t n, const char16_t* p, int32_t nRetry) override {
    Done(&g.strFailure, Line("DownloadBlocked", n, p) + " retry " + std::to_string(nRetry));
    return Z_OK;
  }
  ZRESULT DownloadError(uint32_t n, int32_t nKind, int32_t nError, const char16_t* p, int32_t) override {
    Done(&g.strFailure,
         Line("DownloadError", n, p) + " kind " + std::to_string(nKind) + " error " + std::to_string(nError));
    return Z_OK;
  }
  ZRESULT UpdateDownloadStatus(uint32_t n, const char16_t* p) override {
    Print(Line("UpdateDownloadStatus", n, p));
    return Z_OK;
  }
  ZRESULT UpdateDownloadWaitTime(uint32_t n, int32_t s) override {
    Print("UpdateDownloadWaitTime #" + std::to_string(n) + " " + std::to_string(s) + " s");
    return Z_OK;
  }
  // The zopster's thread waits here for the answer: blocking is expected.
  eCaptchaResult HandleCaptcha(uint32_t n, const char16_t* pImage, char16_t* pAnswer, int32_t nLength,
                               int32_t) override {
    Print(Line("HandleCaptcha", n, pImage));
    std::string strAnswer;
    if (FILE* pipe = ::popen((m_strCaptchaCmd + " '" + Utf8(pImage) + "'").c_str(), "r")) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, pipe) != nullptr) strAnswer = line;
      ::pclose(pipe);
    }
    while (!strAnswer.empty() && (strAnswer.back() == '\n' || strAnswer.back() == '\r')) strAnswer.pop_back();
    Print("  answer \"" + strAnswer + "\"");
    CopyOut(Utf16(strAnswer), pAnswer, nLength);
    return strAnswer.empty() ? 1 : 0;
  }
  ZRESULT UpdateDownloadInfo(uint32_t n, const char16_t* p) override {
    Print(Line("UpdateDownloadInfo", n, p));
    Done(&g.strInfoXml, Utf8(p));
    return Z_OK;
  }
  ZRESULT HandleUrlListXml(const char16_t* p) override {
    Print("HandleUrlListXml " + Utf8(p));
    return Z_OK;
  }
  ZRESULT SendFileInformation(const char16_t* p) override {
    Print("SendFileInformation " + Utf8(p));
    return Z_OK;
  }
  ZRESULT ReportToServer(const char16_t* pUrl, const char16_t*) override {
    Print("ReportToServer " + Utf8(pUrl));
    return Z_OK;
  }
  ZRESULT SendBrowserSnapshot(const char16_t*) override {
    Print("SendBrowserSnapshot");
    return Z_OK;
  }
  ZRESULT PremiumRequired(uint32_t n, const char16_t* p, int32_t, int32_t) override {
    Done(&g.strFailure, Line("PremiumRequired", n, p));
    return Z_OK;
  }
  ZRESULT UpdateAccountInfo(const char16_t* pID, const char16_t* p) override {
    Print("UpdateAccountInfo " + Utf8(pID) + " " + Utf8(p));
    return Z_OK;
  }

  static std::string Line(const char* pName, uint32_t n, const char16_t* p) {
    return std::string(pName) + " #" + std::to_string(n) + " " + Utf8(p);
  }
  std::string m_strCaptchaCmd;
};

// ---- The download itself: the final link and its cookie come as XML. ----

std::string XmlText(const std::string& s) {  // text for an element of the argument document
  std::string out;
  for (char c : s) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return out;
}

std::string Element(const std::string& xml, const std::string& name) {
  const size_t b = xml.find("<" + name + ">"), e = xml.find("</" + name + ">");
  if (b == std::string::npos || e == std::string::npos) return {};
  std::string s = xml.substr(b + name.size() + 2, e - b - name.size() - 2), out;
  for (size_t i = 0; i < s.size(); ++i) {  // the five XML entities
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool bEntity = false;
    for (auto [pText, c] : kEntities) {
      if (s.compare(i, std::strlen(pText), pText) == 0) {
        out += c;
        i += std::strlen(pText) - 1;
        bEntity = true;
        break;
      }
    }
    if (!bEntity) out += s[i];
  }
  return out;
}

bool Fetch(const std::string& xml, const fs::path& folder) {
  const std::string strName =
      Element(xml, "FileName").empty() ? "download" : fs::path(Element(xml, "FileName")).filename().string();
  const fs::path target = folder / strName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  FILE* pFile = std::fopen(target.c_str(), "wb");
  if (pFile == nullptr) return Print("cannot write " + target.string()), false;
  CURL* pCurl = curl_easy_init();
  curl_easy_setopt(pCurl, CURLOPT_URL, Element(xml, "Url").c_str());
  curl_easy_setopt(pCurl, CURLOPT_COOKIE, Element(xml, "Cookies").c_str());
  curl_easy_setopt(pCurl, CURLOPT_REFERER, Element(xml, "Referer").c_str());
  curl_slist* pHeaders = nullptr;  // headers the zopster asks the host to send
  for (size_t at = xml.find("<Header>"); at != std::string::npos; at = xml.find("<Header>", at + 1))
    pHeaders = curl_slist_append(pHeaders, Element(xml.substr(at), "Header").c_str());
  curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, pHeaders);
  curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(pCurl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pFile);
  const CURLcode rc = curl_easy_perform(pCurl);
  curl_easy_cleanup(pCurl);
  curl_slist_free_all(pHeaders);
  std::fclose(pFile);
  Print("fetched " + target.string() + (rc == CURLE_OK ? "" : std::string(" FAILED: ") + curl_easy_strerror(rc)));
  Print("site's sha256 " + Element(xml, "Sha256"));
  return rc == CURLE_OK;
}

// ---- Start-up, one download, shut-down. ----

int main(int argc, char** argv) {
  std::string strUrl, strZopster, strCaptchaCmd = "false", strRuntime = ZOPSTERS_MODULE_DIR, strOut = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string* pValue = a == "--zopster"       ? &strZopster
                          : a == "--captcha-cmd" ? &strCaptchaCmd
                          : a == "-o"            ? &strOut
                          : a == "--runtime"     ? &strRuntime
                                                 : nullptr;
    if (pValue != nullptr && i + 1 < argc)
      *pValue = argv[++i];
    else if (pValue == nullptr && a[0] != '-')
      strUrl = a;
    else
      return std::fprintf(stderr,
                          "usage: minimal-host URL --zopster FILE [--captcha-cmd CMD] [-o DIR] [--runtime DIR]\n"),
             2;
  }
  if (strUrl.empty() || strZopster.empty() || strRuntime.empty())
    return std::fprintf(stderr, "URL, --zopster and --runtime are needed\n"), 2;

  // 1. The plug-in writes into its own folder (compiled zopsters, icons), so
  //    the host runs it from a writable copy of the installed runtime files,
  //    with the zopster sources in its Zopsters/ folder.
  char szWork[] = "/tmp/minimal-host.XXXXXX";
  if (::mkdtemp(szWork) == nullptr) return 1;
  struct RemoveAtExit {
    fs::path folder;
    ~RemoveAtExit() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } work{szWork};
  const fs::path plugin = fs::path(szWork) / "plugin", temp = fs::path(szWork) / "temp";
  fs::create_directories(plugin / "Zopsters");
  fs::create_directories(temp);
  for (const auto& e : fs::directory_iterator(strRuntime)) fs::copy_file(e.path(), plugin / e.path().filename());
  fs::copy_file(strZopster, plugin / "Zopsters" / fs::path(strZopster).filename());

  // 2. The registry with the host's objects exists before the module is
  //    loaded. The host keeps its own reference on the registry for good.
  g_pRegistry = new HostRegistry;
  g_pRegistry->AddRef();
  g_pRegistry->AddInterface(IID_PluginFactory, new PluginFactory);
  g_pRegistry->AddInterface(IID_ZopstersFactory, new ZopstersFactory);
  g_pRegistry->AddInterface(IID_RegistryData, new RegistryData);
  g_pRegistry->AddInterface(IID_ConfigMgr, new ConfigMgr(temp.string() + "/"));
  g_pRegistry->AddInterface(IID_DownloadCommands, new DownloadCommands(strCaptchaCmd));

  // 3. Load with local scope and start: InitPlugin reaches the host's
  //    interfaces and hands over the plug-in object before it returns.
  const fs::path module = plugin / "VOzereZuvadera.dll";
  void* hModule = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto pInit = hModule != nullptr ? reinterpret_cast<InitPluginFn>(::dlsym(hModule, kInitPluginName)) : nullptr;
  if (pInit == nullptr) return std::fprintf(stderr, "cannot load %s: %s\n", module.c_str(), ::dlerror()), 1;
  const ZRESULT nInit = pInit();
  Print("InitPlugin -> " + std::to_string(nInit));
  if (nInit != Z_OK || g.pPlugin == nullptr) return 1;

  // 4. LoadZopsters returns at once; the plug-in compiles on its own threads
  //    and calls AddZopster for each. Wait for one that takes the link.
  g.pPlugin->LoadZopsters();
  IZopster* pZopster = nullptr;
  std::unique_lock<std::mutex> lock(g.lock);
  for (size_t nSeen = 0; pZopster == nullptr;) {
    if (!g.changed.wait_for(lock, std::chrono::seconds(120), [&] { return g.zopsters.size() > nSeen; }))
      return std::fprintf(stderr, "no zopster takes %s\n", strUrl.c_str()), 3;
    IZopster* p = g.zopsters[nSeen++];
    lock.unlock();  // never call into the plug-in holding a lock its callbacks take
    if (p->IsRelevant(Utf16(strUrl).c_str())) pZopster = p;
    lock.lock();
  }
  lock.unlock();

  // 5. A free download: register the download's properties under its
  //    number, invoke, and wait for the outcome the callbacks report.
  const uint32_t nID = 1;
  g_pRegistry->AddInterfaceByID(IID_FileProperties, new FileProperties, nID);
  const std::u16string strXml =
      Utf16("<DownloadFree><Url>" + XmlText(strUrl) + "</Url><DownloadID>" + std::to_string(nID) +
            "</DownloadID><FileIndex>0</FileIndex><ZopsterData></ZopsterData><Refferer>"
            "</Refferer><CallerID>minimal-host</CallerID><MoreData></MoreData></DownloadFree>");
  Print("InvokeZopster DownloadFree -> " +
        std::to_string(pZopster->InvokeZopster(u"DownloadFree", strXml.c_str(), nullptr, 0)));
  lock.lock();
  g.changed.wait_for(lock, std::chrono::seconds(300), [] { return !g.strInfoXml.empty() || !g.strFailure.empty(); });
  const std::string strInfo = g.strInfoXml, strFailure = g.strFailure;
  g.nDownloadState = 1;  // no longer active: a zopster still running stops
  lock.unlock();
  const bool bFetched = !strInfo.empty() && Fetch(strInfo, strOut);
  if (!strFailure.empty()) Print("failed: " + strFailure);

  // 6. Shut-down: tell the plug-in, then give back every reference the host
  //    took. The module stays loaded: the managed runtime inside cannot be
  //    unloaded, and plug-in threads may still be winding down.
  if (g.pInfo != nullptr) g.pInfo->OnExit();
  std::vector<IZopster*> zopsters;
  {
    std::lock_guard<std::mutex> guard(g.lock);
    zopsters.swap(g.zopsters);
  }
  for (IZopster* p : zopsters) p->Release();
  for (IUnknownInterface* p : std::initializer_list<IUnknownInterface*>{g.pPlugin, g.pInfo, g.pLog})
    if (p != nullptr) p->Release();
  return bFetched ? 0 : 4;
}
