#include "callbacks/zop_bridge.h"

#include <atomic>
#include <map>
#include <mutex>
#include <random>

#include "boundary/plugin_log.h"
#include "boundary/smart_pointers.h"
#include "platform/system.h"
#include "support/server_settings.h"
#include "zop/IHostInterfaces.h"
#include "zop/iids.h"

namespace zop {
namespace {

constexpr int32_t kDownloadErrorKind = 51;
constexpr size_t kMaxPath = 260;
// A folder longer than this leaves no room for the composed file name.
constexpr size_t kMaxTempFolder = kMaxPath - 14;

// Obtains the host interface for this one call, hands it to call when it is
// valid, and gives it back. Answers fallback when nothing valid was obtained
// or the host threw: a zopster operation never fails for the host's sake.
template <class I, class R, class Call>
R WithHost(const GUID& iid, const uint32_t* pItem, R fallback, Call call) noexcept {
  try {
    auto pHost = pItem ? CFactorySmartPointer<I>(iid, *pItem) : CFactorySmartPointer<I>(iid);
    if (I* p = pHost.operator->()) return call(p);
  } catch (...) {
  }
  return fallback;
}

// The calls whose host answer is ignored.
template <class I, class Call>
void WithHost(const GUID& iid, Call call) noexcept {
  WithHost<I>(iid, nullptr, 0, [&](I* p) {
    call(p);
    return 0;
  });
}

// Outcomes reported per watched download number; numbers nobody watches are
// not kept.
struct OutcomeTable {
  struct Entry {
    int nWatches = 0;
    uint64_t nOutcomes = 0;
  };
  std::mutex cs;
  std::map<uint32_t, Entry> entries;
};

// Never destroyed: download threads may still report while the module ends.
OutcomeTable& Outcomes() {
  static auto* table = new OutcomeTable;
  return *table;
}

void NoteOutcome(uint32_t nDownloadID) noexcept {
  OutcomeTable& t = Outcomes();
  std::lock_guard guard(t.cs);
  if (auto it = t.entries.find(nDownloadID); it != t.entries.end()) ++it->second.nOutcomes;
}

// Distinct non-zero 16-bit numbers across calls and threads; a random start
// keeps two processes sharing a temp folder from walking the same sequence.
uint16_t NextUniqueNumber() {
  static std::atomic<uint32_t> s_nNext{std::random_device{}()};
  for (;;) {
    const auto n = static_cast<uint16_t>(s_nNext.fetch_add(1, std::memory_order_relaxed));
    if (n != 0) return n;
  }
}

// Folder + first three units of the prefix + the number in hexadecimal +
// ".TMP", composed only: with a non-zero number nothing is created or
// checked. Empty when the folder is empty or too long for the name to fit.
std::u16string ComposeTempFileName(std::u16string strFolder, const char16_t* pPrefix, uint16_t nUnique) {
  if (strFolder.empty() || strFolder.size() > kMaxTempFolder) return {};
  if (strFolder.back() != u'/') strFolder += u'/';
  for (size_t i = 0; pPrefix != nullptr && i < 3 && pPrefix[i] != 0; ++i) strFolder += pPrefix[i];
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  char16_t digits[4];
  size_t nDigits = 0;
  for (uint16_t n = nUnique; n != 0; n >>= 4) digits[nDigits++] = kHex[n & 0xF];
  while (nDigits > 0) strFolder += digits[--nDigits];
  strFolder += u".TMP";
  return strFolder.size() < kMaxPath ? strFolder : std::u16string();
}

}  // namespace

void CZOPInterface::RequestNewURL(const char16_t* pURL) noexcept {
  WithHost<IDownloadCommands>(IID_DownloadCommands, [&](auto* p) { p->RequestNewURL(pURL); });
}

void CZOPInterface::RequestNewUrlXml(const char16_t* pXml) noexcept {
  WithHost<IDownloadCommands>(IID_DownloadCommands, [&](auto* p) { p->RequestNewUrlXml(pXml); });
}

void CZOPInterface::UpdateDownloadInfo(uint32_t nDownloadID, const char16_t* pXml) noexcept {
  NoteOutcome(nDownloadID);
  WithHost<IDownloadCommands>(IID_DownloadCommands, [&](auto* p) { p->UpdateDownloadInfo(nDownloadID, pXml); });
}

void CZOPInterface::UpdateAccountInfo(const char16_t* pZopsterID, const char16_t* pXml) noexcept {
  WithHost<IDownloadCommands>(IID_DownloadCommands, [&](auto* p) { p->UpdateAccountInfo(pZopsterID, pXml); });
}

void CZOPInterface::HandleUrlListXml(const char16_t* pXml) noexcept {
  WithHost<IDownloadCommands>(IID_DownloadCommands, [&](auto* p) { p->HandleUrlListXml(pXml); });
}

void CZOPInterface::SendFileInformation(const char16_t* pXml) noexcept {
  WithHost<IDownloadCommands>(IID_DownloadCommands, [&](auto* p) { p->SendFileInformation(pXml); });
}

// The host receives the report server's address first; the bridge itself
// sends nothing over the network.
void CZOPInterface::ReportToServer(const char16_t* pXml) noexcept {
  WithHost<IDownloadCommands>(IID_DownloadCommands, [&](auto* p) {
    const std::u16string strUrl = ReportServerUrl();
    p->ReportToServer(strUrl.c_str(), pXml);
  });
}

void CZOPInterface::SendBrowserSnapshot(const char16_t* pXml) noexcept {
  WithHost<IDownloadCommands>(IID_DownloadCommands, [&](auto* p) { p->SendBrowserSnapshot(pXml); });
}

void CZOPInterface::DownloadBlocked(uint32_t nDownloadID, const char16_t* pReason, int32_t nTimeToRetry) noexcept {
  NoteOutcome(nDownloadID);
  WithHost<IDownloadCommands>(IID_DownloadCommands,
                              [&](auto* p) { p->DownloadBlocked(nDownloadID, pReason, nTimeToRetry); });
}

void CZOPInterface::DownloadError(uint32_t nDownloadID, int32_t nError, const char16_t* pReason,
                                  int32_t nTimeToRetry) noexcept {
  NoteOutcome(nDownloadID);
  WithHost<IDownloadCommands>(IID_DownloadCommands, [&](auto* p) {
    p->DownloadError(nDownloadID, kDownloadErrorKind, nError, pReason, nTimeToRetry);
  });
}

void CZOPInterface::PremiumRequired(uint32_t nDownloadID, const char16_t* pDescription, int32_t nPremiumType,
                                    int32_t nTimeToRetry) noexcept {
  NoteOutcome(nDownloadID);
  WithHost<IDownloadCommands>(IID_DownloadCommands, [&](auto* p) {
    p->PremiumRequired(nDownloadID, pDescription, nPremiumType, nTimeToRetry);
  });
}

void CZOPInterface::UpdateDownloadStatus(uint32_t nDownloadID, const char16_t* pStatus) noexcept {
  WithHost<IDownloadCommands>(IID_DownloadCommands, [&](auto* p) { p->UpdateDownloadStatus(nDownloadID, pStatus); });
}

void CZOPInterface::UpdateDownloadWaitTime(uint32_t nDownloadID, int32_t nWaitTime) noexcept {
  WithHost<IDownloadCommands>(IID_DownloadCommands,
                              [&](auto* p) { p->UpdateDownloadWaitTime(nDownloadID, nWaitTime); });
}

int32_t CZOPInterface::HandleCaptcha(uint32_t nDownloadID, const char16_t* pImage, char16_t* pCode, int32_t nSize,
                                     int32_t bReloadImage) noexcept {
  return WithHost<IDownloadCommands>(IID_DownloadCommands, nullptr, kCaptchaUnavailable, [&](auto* p) {
    return p->HandleCaptcha(nDownloadID, pImage, pCode, nSize, bReloadImage);
  });
}

int32_t CZOPInterface::IsDownloadActive(uint32_t nDownloadID) noexcept {
  return WithHost<IFileProperties>(IID_FileProperties, &nDownloadID, 0,
                                   [](auto* p) { return p->GetState() == 0 ? 1 : 0; });
}

std::u16string CZOPInterface::GetTempFilePath(const char16_t* pPrefix) noexcept {
  return WithHost<IConfigMgr>(IID_ConfigMgr, nullptr, std::u16string(), [&](auto* p) {
    char16_t szFolder[kMaxPath] = {};
    p->GetTempFolder(szFolder, static_cast<int32_t>(kMaxPath));
    szFolder[kMaxPath - 1] = u'\0';  // a host that filled the buffer still ends here
    return TempFilePathIn(szFolder, pPrefix);
  });
}

std::u16string TempFilePathIn(const std::u16string& strFolder, const char16_t* pPrefix) noexcept {
  try {
    return ComposeTempFileName(strFolder, pPrefix, NextUniqueNumber());
  } catch (...) {
    return {};
  }
}

// The line is an argument, never the format: a zopster's "%s" is printed as
// it stands.
void CZOPInterface::TraceLog(const char16_t* pLine) noexcept {
  try {
    CPluginLogPointer pLog(PluginLogHolder());
    if (IPluginLog* p = pLog.operator->()) p->Log(u"%s", pLine != nullptr ? pLine : u"");
  } catch (...) {
  }
}

// An object the host never received belongs to nobody and is destroyed.
void CZOPInterface::RegisterZopster(IZopster* pZopster) noexcept {
  if (pZopster == nullptr) return;
  bool bHanded = false;
  WithHost<IZopstersFactory>(IID_ZopstersFactory, [&](auto* p) {
    bHanded = true;
    p->AddZopster(pZopster);
  });
  if (!bHanded && pZopster->m_nRefCount.load() == 0) delete pZopster;
}

void CZOPInterface::RemoveZopster(const char16_t* pZopsterID) noexcept {
  WithHost<IZopstersFactory>(IID_ZopstersFactory, [&](auto* p) { p->RemoveZopster(pZopsterID); });
}

// Seconds since 1970-01-01 UTC, the count the host compares with its own
// clock to decide when the next check is due.
void CZOPInterface::UpdateLastZopsterUpdate() noexcept {
  WithHost<IRegistryData>(IID_RegistryData, [](auto* p) { p->SetInt64(u"LastZopsterUpdate", platform::Time64(), 0); });
}

void NoteDownloadOutcome(uint32_t nDownloadID) noexcept {
  try {
    NoteOutcome(nDownloadID);
  } catch (...) {
  }
}

DownloadWatch::DownloadWatch(uint32_t nDownloadID) noexcept : m_nDownloadID(nDownloadID) {
  try {
    OutcomeTable& t = Outcomes();
    std::lock_guard guard(t.cs);
    OutcomeTable::Entry& e = t.entries[nDownloadID];
    ++e.nWatches;
    m_nOutcomesAtStart = e.nOutcomes;
  } catch (...) {
  }
}

DownloadWatch::~DownloadWatch() {
  OutcomeTable& t = Outcomes();
  std::lock_guard guard(t.cs);
  auto it = t.entries.find(m_nDownloadID);
  if (it != t.entries.end() && --it->second.nWatches <= 0) t.entries.erase(it);
}

bool DownloadWatch::OutcomeReported() const noexcept {
  OutcomeTable& t = Outcomes();
  std::lock_guard guard(t.cs);
  auto it = t.entries.find(m_nDownloadID);
  return it != t.entries.end() && it->second.nOutcomes > m_nOutcomesAtStart;
}

bool DownloadWatch::ClaimUnfinished() noexcept {
  if (m_bReported || OutcomeReported()) return false;
  m_bReported = true;
  return true;
}

bool DownloadWatch::ReportIfUnfinished(std::u16string_view cause) noexcept {
  try {
    if (!ClaimUnfinished()) return false;
    const std::u16string text(cause);
    CZOPInterface().DownloadError(m_nDownloadID, 0, text.c_str(), 0);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zop
