// What the helper-process tests share: a private runtime folder, a plug-in
// folder with both helper executables and the remote fixture zopster, and a
// host that has loaded it.
#pragma once

#include <chrono>
#include <regex>
#include <string>

#include "tests/common/files.h"
#include "tests/integration_manager/e2e_support.h"
#include "zop/IZopster.h"

namespace zop::oop {

using namespace zop::e2e;  // NOLINT: the end-to-end helpers are this test's vocabulary

inline constexpr char16_t kRemoteID[] = u"2B7E1C30-5A4D-4C3B-9E8F-7A6B5C4D3E2F";
inline constexpr char kTracePrefix[] = "LaunchExternalProcess exception: ";

inline std::string FixtureText(const char* pName) { return ReadFile(fs::path(ZOP_OOP_FIXTURES) / pName); }

// The first text of <name>...</name> in a result, or empty.
inline std::u16string Element(const std::u16string& text, std::u16string_view name) {
  const std::u16string open = u"<" + std::u16string(name) + u">";
  const std::u16string close = u"</" + std::u16string(name) + u">";
  const size_t start = text.find(open);
  if (start == std::u16string::npos) return {};
  const size_t end = text.find(close, start);
  if (end == std::u16string::npos) return {};
  return text.substr(start + open.size(), end - start - open.size());
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = folder.AddSource("Remote.Zopster.cs", FixtureText("Remote.Zopster.cs"));
    ASSERT_NO_FATAL_FAILURE(StartPlugin(host, folder));
    ASSERT_TRUE(LoadZopstersAndWait(host, folder));
    zopster = host.Zopster(kRemoteID);
    ASSERT_NE(zopster, nullptr);
  }

  // One InvokeZopster into a buffer of nSize units (0: no buffer).
  ZRESULT Invoke(IZopster* z, const char16_t* pFunction, const std::u16string& xml, std::u16string* pResult,
                 int32_t nSize = 1 << 16) {
    std::u16string buffer(static_cast<size_t>(nSize > 0 ? nSize : 1), u'#');
    const ZRESULT code = z->InvokeZopster(pFunction, xml.c_str(), nSize > 0 ? buffer.data() : nullptr, nSize);
    if (pResult != nullptr) *pResult = nSize > 0 ? std::u16string(buffer.c_str()) : u"";
    return code;
  }

  std::u16string AccountInfo(const std::u16string& user, ZRESULT* pCode = nullptr, int32_t nSize = 1 << 16) {
    std::u16string result;
    const ZRESULT code =
        Invoke(zopster, u"_GetAccountInfo",
               u"<Request><Username>" + user + u"</Username><Password>pw</Password></Request>", &result, nSize);
    if (pCode != nullptr) *pCode = code;
    return result;
  }

  bool TraceHasLaunchFailure() { return host.ReadTrace().find(kTracePrefix) != std::string::npos; }

  test::IpcFolder ipc;  // first: the module's service opens in it while loading
  PluginFolder folder;
  TestHost host{[] {
    testhost::HostScript script;
    script.strCaptchaAnswer = u"W7XK";
    script.nCaptchaResult = 2;
    return script;
  }()};
  fs::path source;
  IZopster* zopster = nullptr;
};

// Seconds a call took.
template <typename F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zop::oop
