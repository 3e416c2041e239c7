// The adapter the host holds for each registered zopster: copied texts and
// numbers fixed at construction, text getters, the flag queries, and the
// request entry that turns the host's function names and XML argument
// documents into calls on the manager.
#include "manager/zopster_adapter.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "boundary/guid.h"
#include "manager/zop_interface_calls.h"
#include "manager/zopsters_manager_impl.h"
#include "platform/text.h"
#include "xml/xml_node.h"
#include "zop/iids.h"

namespace zop {

namespace {

// CopyWhole answers this in place of the call's own code when the text and its NUL do not fit; the
// buffer then holds the empty text.
constexpr ZRESULT kInsufficientBuffer = 122;

// A null pointer becomes the empty text, so the stored fields and ArgumentDocument::Text never
// need a null check.
std::u16string Copy(const char16_t* p) { return p != nullptr ? std::u16string(p) : std::u16string(); }
// Borrows the caller's text without copying it, so each view is only passed on during the same
// call. Its length comes from platform::StrLen16.
std::u16string_view View(const char16_t* p) { return {p, platform::StrLen16(p)}; }

// Copies at most nSize - 1 units and always terminates; a longer text is cut.
void CopyTruncated(const std::u16string& text, char16_t* pBuffer, int32_t nSize) {
  // Without a buffer, or without room for even the NUL, nothing is written.
  if (pBuffer == nullptr || nSize < 1) return;
  // Example: a 10-unit name with nSize 4 gives n = 3, so three units are copied and the NUL goes
  // at index 3.
  const size_t n = std::min(text.size(), static_cast<size_t>(nSize) - 1);
  text.copy(pBuffer, n);
  pBuffer[n] = u'\0';
}

// Copies the whole text with its NUL, or answers 122 with the empty text when
// it does not fit.
ZRESULT CopyWhole(const std::u16string& text, char16_t* pBuffer, int32_t nSize, ZRESULT nCode) {
  // The text needs size + 1 units, so a 5-unit text fits nSize 6 but not nSize 5. Callers check
  // for a null buffer and for nSize below 1 first, since index 0 is written here unconditionally.
  if (text.size() >= static_cast<size_t>(nSize)) {
    pBuffer[0] = u'\0';
    return kInsufficientBuffer;
  }
  text.copy(pBuffer, text.size());
  pBuffer[text.size()] = u'\0';
  return nCode;
}

// Unsigned 32-bit decimal with surrounding white space; nothing else.
std::optional<uint32_t> ParseUInt32(std::u16string_view text) {
  // Only ASCII space, tab, CR and LF are trimmed; any other white space makes the text unreadable.
  auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // No uint32 has more than 10 decimal digits (the largest is 4294967295), so longer input is
  // rejected before the buffer could overflow. Empty or all-space input fails too.
  if (text.empty() || text.size() > 10) return std::nullopt;
  // Zero-filled room for the 10 digits; from_chars gets an explicit end, so no terminator is
  // relied on.
  char digits[11] = {};
  for (size_t i = 0; i < text.size(); ++i) {
    // Signs and non-digits are rejected first, so the narrowing to char below never loses a unit.
    if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
    digits[i] = static_cast<char>(text[i]);
  }
  uint32_t value = 0;
  // Ten-digit values beyond the range fail here: "4294967296" gives result_out_of_range. Leading
  // zeros are accepted, so "0007" is 7.
  const auto [end, ec] = std::from_chars(digits, digits + text.size(), value);
  if (ec != std::errc() || end != digits + text.size()) return std::nullopt;
  return value;
}

// A download the manager did not start (the zopster is not loaded in this
// process, or no thread could be made): the host is told at once rather than
// waiting for reports that never come.
ZRESULT NotStarted(std::u16string_view FuncName, const std::u16string& ZopsterID) {
  // FuncName and the stored ID go into one line through the table's TraceLog; the host learns the
  // outcome from the Z_FAIL that follows.
  managed::TraceLog(u"[CZopster::InvokeZopster] ___Error " + std::u16string(FuncName) + u": the zopster " + ZopsterID +
                    u" is not loaded in this process; nothing was started");
  return Z_FAIL;
}

// The elements of one argument document, read once.
class ArgumentDocument {
 public:
  // A null document is parsed as the empty text, so IsEmpty reports it instead of the parser
  // seeing null.
  explicit ArgumentDocument(const char16_t* pXml) : m_node(XMLNode::parseString(pXml != nullptr ? pXml : u"")) {}
  bool IsEmpty() const { return m_node.isEmpty(); }
  // The first text of the first child element of that name; empty when absent.
  std::u16string Text(const char16_t* pName) const { return Copy(m_node.getChildNode(pName).getText(0)); }
  // An absent element gives the empty text, which ParseUInt32 rejects, so callers cannot tell a
  // missing number from a malformed one.
  std::optional<uint32_t> Number(const char16_t* pName) const { return ParseUInt32(Text(pName)); }

 private:
  XMLNode m_node;
};

// Every text and number is copied at construction and never changes. The getters copy out of these
// fields, the flag queries ask ZopstersManager by ID each time, and named requests enter through
// InvokeZopster and Dispatch.
class CZopster : public IZopster {
 public:
  // Keeps only the ID and the source path: the other texts stay empty, both limits stay -1, the
  // premium type stays 0, and IsLoaded answers 0.
  CZopster(const char16_t* pZopsterID, const char16_t* pCSharpPath)
      : m_strZopsterID(Copy(pZopsterID)), m_strCSharpPath(Copy(pCSharpPath)) {}

  // Copies every field of the info, so the host's strings need not outlive this call; the adapter
  // reports itself loaded.
  explicit CZopster(const CZopsterInfo& info)
      : m_strZopsterID(Copy(info.pZopsterID)),
        m_strName(Copy(info.pName)),
        m_strVersion(Copy(info.pVersion)),
        m_strRegEx(Copy(info.pRegEx)),
        m_strCSharpPath(Copy(info.pCSharpPath)),
        m_strTOSLink(Copy(info.pTOSLink)),
        m_strHomepage(Copy(info.pHomepage)),
        m_strPremiumPage(Copy(info.pPremiumPage)),
        m_strIconPath(Copy(info.pIconPath)),
        m_nUseCompatibleView(info.bUseCompatibleView),
        m_nMaxConcurrentFreeDownloads(info.nMaxConcurrentFreeDownloads),
        m_nMaxConcurrentPremiumDownloads(info.nMaxConcurrentPremiumDownloads),
        m_nPremiumType(info.nPremiumType),
        m_nLoaded(1) {}

  // The GUID is parsed from the stored text on each call.
  GUID GetZopsterID() override { return CGUID(m_strZopsterID.c_str()).Get(); }
  GUID GetPluginID() override { return CSHARP_ZOPSTERS_IDENTITY; }
  int32_t IsLoaded() override { return m_nLoaded; }
  void GetName(char16_t* pBuffer, int32_t nSize) override { CopyTruncated(m_strName, pBuffer, nSize); }
  void GetVersion(char16_t* pBuffer, int32_t nSize) override { CopyTruncated(m_strVersion, pBuffer, nSize); }
  void GetRegEx(char16_t* pBuffer, int32_t nSize) override { CopyTruncated(m_strRegEx, pBuffer, nSize); }
  void GetZopsterFilename(char16_t* pBuffer, int32_t nSize) override { CopyTruncated(m_strCSharpPath, pBuffer, nSize); }
  // Relevance and the three flags below are asked of ZopstersManager by ID at each call rather
  // than stored.
  int32_t IsRelevant(const char16_t* pURL) override {
    return ZopstersManager::IsRelevant(m_strZopsterID, View(pURL)) ? 1 : 0;
  }
  void GetTOSLink(char16_t* pBuffer, int32_t nSize) override { CopyTruncated(m_strTOSLink, pBuffer, nSize); }
  void GetHomepage(char16_t* pBuffer, int32_t nSize) override { CopyTruncated(m_strHomepage, pBuffer, nSize); }
  void GetPremiumPage(char16_t* pBuffer, int32_t nSize) override { CopyTruncated(m_strPremiumPage, pBuffer, nSize); }
  int32_t IsUseInVerify() override { return ZopstersManager::IsUseInVerify(m_strZopsterID) ? 1 : 0; }
  int32_t IsUseInTrigger() override { return ZopstersManager::IsUseInTrigger(m_strZopsterID) ? 1 : 0; }
  int32_t IsSkipLinksInSite() override { return ZopstersManager::IsSkipLinksInSite(m_strZopsterID) ? 1 : 0; }
  int32_t GetMaxConcurrentFreeDownloads() override { return m_nMaxConcurrentFreeDownloads; }
  int32_t GetMaxConcurrentPremiumDownloads() override { return m_nMaxConcurrentPremiumDownloads; }
  ePremiumType GetPremiumType() override { return m_nPremiumType; }
  void GetIconFilename(char16_t* pBuffer, int32_t nSize) override { CopyTruncated(m_strIconPath, pBuffer, nSize); }
  ZRESULT InvokeZopster(const char16_t* pFuncName, const char16_t* pXmlParams, char16_t* pResult,
                        int32_t nBuffSize) override;

  // The adapter's own operations, after the interface's.
  virtual ZRESULT RequestFileInformation(const char16_t* pURL, const char16_t* pRequestID, const char16_t* pCallerID,
                                         const char16_t* pRef);
  virtual ZRESULT DownloadFree(uint32_t nDownloadID, const char16_t* pURL, int32_t nFileIndex,
                               const char16_t* pZopsterData, const char16_t* pReferrer, const char16_t* pCallerID,
                               const char16_t* pMoreData);
  virtual ZRESULT DownloadPremium(uint32_t nDownloadID, const char16_t* pURL, const char16_t* pUsername,
                                  const char16_t* pPassword, int32_t nFileIndex, const char16_t* pZopsterData,
                                  const char16_t* pReferrer, const char16_t* pCallerID, const char16_t* pMoreData,
                                  const char16_t* pAccExtraData);
  virtual ZRESULT GetAccountInfo(const char16_t* pUsername, const char16_t* pPassword, char16_t* pAccountInfoXml,
                                 int32_t nSize);

 private:
  ZRESULT DownloadFree(const char16_t* pXmlParams);
  ZRESULT DownloadPremium(const char16_t* pXmlParams);
  // Helper-process requests: the caller waits (result text) or not.
  ZRESULT InvokeZopster(std::u16string_view FuncName, const char16_t* pXmlParams, std::u16string& Result);
  // nDownloadID: the download whose outcome the helper owes the host.
  ZRESULT InvokeZopsterAsync(std::u16string_view FuncName, const char16_t* pXmlParams,
                             std::optional<uint32_t> nDownloadID = std::nullopt);
  ZRESULT Dispatch(std::u16string_view FuncName, const char16_t* pXmlParams, std::u16string& Result);

  const std::u16string m_strZopsterID;
  const std::u16string m_strName;
  const std::u16string m_strVersion;
  const std::u16string m_strRegEx;
  const std::u16string m_strCSharpPath;
  const std::u16string m_strTOSLink;
  const std::u16string m_strHomepage;
  const std::u16string m_strPremiumPage;
  const std::u16string m_strIconPath;
  // When nonzero, the compatible-view flag is passed to each helper-process request.
  const int32_t m_nUseCompatibleView = 0;
  const int32_t m_nMaxConcurrentFreeDownloads = -1;
  const int32_t m_nMaxConcurrentPremiumDownloads = -1;
  const ePremiumType m_nPremiumType = 0;
  // Only the info constructor sets this to 1.
  const int32_t m_nLoaded = 0;
};

ZRESULT CZopster::InvokeZopster(const char16_t* pFuncName, const char16_t* pXmlParams, char16_t* pResult,
                                int32_t nBuffSize) {
  // The host interface must not see exceptions, so any throw in Dispatch or in the copy becomes
  // Z_FAIL.
  try {
    std::u16string result;
    const ZRESULT nCode = Dispatch(View(pFuncName), pXmlParams, result);
    // The request has already run by now. A buffer too small for the result turns even a success
    // into 122, and without a buffer the result text is dropped and the call's own code is
    // answered.
    if (nBuffSize > 0 && pResult != nullptr) return CopyWhole(result, pResult, nBuffSize, nCode);
    return nCode;
  } catch (...) {
    return Z_FAIL;
  }
}

// Names are compared exactly, with case. A name outside the table does
// nothing and answers Z_FAIL.
ZRESULT CZopster::Dispatch(std::u16string_view FuncName, const char16_t* pXmlParams, std::u16string& Result) {
  // The two download names are handled in this process through ZopstersManager; the others go to
  // the helper process.
  if (FuncName == u"DownloadFree") return DownloadFree(pXmlParams);
  if (FuncName == u"DownloadPremium") return DownloadPremium(pXmlParams);
  if (FuncName == u"Download") {
    // The number ties the helper to reporting that download's outcome. An unreadable DownloadID
    // still sends the request, just without a number.
    return InvokeZopsterAsync(FuncName, pXmlParams, ArgumentDocument(pXmlParams).Number(u"DownloadID"));
  }
  if (FuncName == u"RequestFileInformation") return InvokeZopsterAsync(FuncName, pXmlParams);
  // The only request that waits and fills Result; the asynchronous ones leave it empty, so the
  // host gets the empty text.
  if (FuncName == u"_GetAccountInfo") return InvokeZopster(FuncName, pXmlParams, Result);
  if (FuncName == u"Logout") return InvokeZopsterAsync(FuncName, pXmlParams);
  return Z_FAIL;
}

ZRESULT CZopster::InvokeZopster(std::u16string_view FuncName, const char16_t* pXmlParams, std::u16string& Result) {
  // Passes the result target and false, where InvokeZopsterAsync passes no target and true.
  return ZopstersManager::InvokeInHelperProcess(m_strCSharpPath, FuncName, View(pXmlParams), &Result,
                                                m_nUseCompatibleView != 0, false);
}

ZRESULT CZopster::InvokeZopsterAsync(std::u16string_view FuncName, const char16_t* pXmlParams,
                                     std::optional<uint32_t> nDownloadID) {
  return ZopstersManager::InvokeInHelperProcess(m_strCSharpPath, FuncName, View(pXmlParams), nullptr,
                                                m_nUseCompatibleView != 0, true, nDownloadID);
}

// An unreadable document, download number or file index calls nothing.
ZRESULT CZopster::DownloadFree(const char16_t* pXmlParams) {
  const ArgumentDocument doc(pXmlParams);
  if (doc.IsEmpty()) return Z_FAIL;
  // Both numbers must parse; a FileIndex of " 3 " is read as 3 after trimming.
  const std::optional<uint32_t> nDownloadID = doc.Number(u"DownloadID");
  const std::optional<uint32_t> nFileIndex = doc.Number(u"FileIndex");
  if (!nDownloadID || !nFileIndex) return Z_FAIL;
  // Element names are matched exactly, "Refferer" included. Each Text() temporary lives until the
  // end of the full expression, so every c_str() stays valid through the whole call.
  return DownloadFree(*nDownloadID, doc.Text(u"Url").c_str(), static_cast<int32_t>(*nFileIndex),
                      doc.Text(u"ZopsterData").c_str(), doc.Text(u"Refferer").c_str(), doc.Text(u"CallerID").c_str(),
                      doc.Text(u"MoreData").c_str());
}

ZRESULT CZopster::DownloadPremium(const char16_t* pXmlParams) {
  const ArgumentDocument doc(pXmlParams);
  if (doc.IsEmpty()) return Z_FAIL;
  const std::optional<uint32_t> nDownloadID = doc.Number(u"DownloadID");
  const std::optional<uint32_t> nFileIndex = doc.Number(u"FileIndex");
  if (!nDownloadID || !nFileIndex) return Z_FAIL;
  // Read the same way as DownloadFree, with Username, Password and AccExtraData added; absent
  // elements pass as empty texts.
  return DownloadPremium(*nDownloadID, doc.Text(u"Url").c_str(), doc.Text(u"Username").c_str(),
                         doc.Text(u"Password").c_str(), static_cast<int32_t>(*nFileIndex),
                         doc.Text(u"ZopsterData").c_str(), doc.Text(u"Refferer").c_str(), doc.Text(u"CallerID").c_str(),
                         doc.Text(u"MoreData").c_str(), doc.Text(u"AccExtraData").c_str());
}

ZRESULT CZopster::RequestFileInformation(const char16_t* pURL, const char16_t* pRequestID, const char16_t* pCallerID,
                                         const char16_t* pRef) {
  // Answers Z_OK once the manager call returns; no outcome is read from it.
  ZopstersManager::RequestFileInformation(m_strZopsterID, View(pURL), View(pRequestID), View(pCallerID), View(pRef));
  return Z_OK;
}

ZRESULT CZopster::DownloadFree(uint32_t nDownloadID, const char16_t* pURL, int32_t nFileIndex,
                               const char16_t* pZopsterData, const char16_t* pReferrer, const char16_t* pCallerID,
                               const char16_t* pMoreData) {
  // A false answer from the manager is reported through NotStarted.
  if (!ZopstersManager::DownloadFree(m_strZopsterID, nDownloadID, View(pURL), nFileIndex, View(pZopsterData),
                                     View(pReferrer), View(pCallerID), View(pMoreData))) {
    return NotStarted(u"DownloadFree", m_strZopsterID);
  }
  return Z_OK;
}

ZRESULT CZopster::DownloadPremium(uint32_t nDownloadID, const char16_t* pURL, const char16_t* pUsername,
                                  const char16_t* pPassword, int32_t nFileIndex, const char16_t* pZopsterData,
                                  const char16_t* pReferrer, const char16_t* pCallerID, const char16_t* pMoreData,
                                  const char16_t* pAccExtraData) {
  if (!ZopstersManager::DownloadPremium(m_strZopsterID, nDownloadID, View(pURL), View(pUsername), View(pPassword),
                                        nFileIndex, View(pZopsterData), View(pReferrer), View(pCallerID),
                                        View(pMoreData), View(pAccExtraData))) {
    return NotStarted(u"DownloadPremium", m_strZopsterID);
  }
  return Z_OK;
}

ZRESULT CZopster::GetAccountInfo(const char16_t* pUsername, const char16_t* pPassword, char16_t* pAccountInfoXml,
                                 int32_t nSize) {
  // A missing or zero-size buffer fails before the manager is asked, which also meets CopyWhole's
  // precondition.
  if (pAccountInfoXml == nullptr || nSize < 1) return Z_FAIL;
  const std::u16string text = ZopstersManager::GetAccountInfo(m_strZopsterID, View(pUsername), View(pPassword));
  // An account document that is too long answers 122 and leaves the buffer empty.
  return CopyWhole(text, pAccountInfoXml, nSize, Z_OK);
}

}  // namespace

IZopster* CreateZopsterAdapter(const CZopsterInfo& info) noexcept {
  try {
    // Allocation failure yields null through nothrow new. A throw from the string copies in the
    // constructor is caught and also yields null.
    return new (std::nothrow) CZopster(info);
  } catch (...) {
    return nullptr;
  }
}

IZopster* CreateZopsterAdapter(const char16_t* pZopsterID, const char16_t* pCSharpPath) noexcept {
  try {
    // Works the same way as the factory above, for the ID-and-path adapter.
    return new (std::nothrow) CZopster(pZopsterID, pCSharpPath);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace zop
