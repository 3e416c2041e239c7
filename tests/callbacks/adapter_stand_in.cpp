// Weak stand-in for the manager's adapter factory: the bridge tests look only
// at what the bridge does with an adapter (identifier and name reach the
// host), not at the adapter itself. A strong definition linked into the same
// program takes precedence.
#include <string>

#include "manager/zopster_adapter.h"
#include "plugin/guid.h"
#include "zop/iids.h"

namespace zop {
namespace {

class StandInAdapter : public IZopster {
 public:
  StandInAdapter(const char16_t* pID, const char16_t* pName)
      : m_id(CGUID(pID).Get()), m_strName(pName != nullptr ? pName : u"") {}
  GUID GetZopsterID() override { return m_id; }
  GUID GetPluginID() override { return CSHARP_ZOPSTERS_IDENTITY; }
  int32_t IsLoaded() override { return 0; }
  void GetName(char16_t* p, int32_t n) override { Copy(m_strName, p, n); }
  void GetVersion(char16_t* p, int32_t n) override { Copy({}, p, n); }
  void GetRegEx(char16_t* p, int32_t n) override { Copy({}, p, n); }
  void GetZopsterFilename(char16_t* p, int32_t n) override { Copy({}, p, n); }
  int32_t IsRelevant(const char16_t*) override { return 0; }
  void GetTOSLink(char16_t* p, int32_t n) override { Copy({}, p, n); }
  void GetHomepage(char16_t* p, int32_t n) override { Copy({}, p, n); }
  void GetPremiumPage(char16_t* p, int32_t n) override { Copy({}, p, n); }
  int32_t IsUseInVerify() override { return 0; }
  int32_t IsUseInTrigger() override { return 0; }
  int32_t IsSkipLinksInSite() override { return 0; }
  int32_t GetMaxConcurrentFreeDownloads() override { return 0; }
  int32_t GetMaxConcurrentPremiumDownloads() override { return 0; }
  ePremiumType GetPremiumType() override { return 0; }
  void GetIconFilename(char16_t* p, int32_t n) override { Copy({}, p, n); }
  ZRESULT InvokeZopster(const char16_t*, const char16_t*, char16_t*, int32_t) override { return Z_FAIL; }

 private:
  static void Copy(const std::u16string& s, char16_t* p, int32_t n) {
    if (p == nullptr || n < 1) return;
    const size_t k = std::min(s.size(), static_cast<size_t>(n - 1));
    s.copy(p, k);
    p[k] = u'\0';
  }
  GUID m_id;
  std::u16string m_strName;
};

}  // namespace

__attribute__((weak)) IZopster* CreateZopsterAdapter(const CZopsterInfo& info) noexcept {
  return new (std::nothrow) StandInAdapter(info.pZopsterID, info.pName);
}

__attribute__((weak)) IZopster* CreateZopsterAdapter(const char16_t* pZopsterID, const char16_t*) noexcept {
  return new (std::nothrow) StandInAdapter(pZopsterID, nullptr);
}

}  // namespace zop
