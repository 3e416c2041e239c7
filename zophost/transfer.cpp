#include "zophost/transfer.h"

#include "zophost/checksum.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace zop::zophost {
namespace {

namespace fs = std::filesystem;

struct CurlDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistDeleter {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
struct FileCloser {
  void operator()(std::FILE* p) const { std::fclose(p); }
};

struct AttemptState {
  std::FILE* pFile = nullptr;
  int64_t nStart = 0;
  long nHttpCode = 0;
  bool bWroteAny = false;
  const ProgressFn* pProgress = nullptr;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastShown{};
};

size_t WriteBody(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto* s = static_cast<AttemptState*>(pUser);
  s->bWroteAny = true;
  return std::fwrite(pData, nSize, nCount, s->pFile) * nSize;
}

int OnProgress(void* pUser, curl_off_t nTotal, curl_off_t nNow, curl_off_t, curl_off_t) {
  auto* s = static_cast<AttemptState*>(pUser);
  const auto now = std::chrono::steady_clock::now();
  const bool bEnd = nTotal > 0 && nNow >= nTotal;
  if (!bEnd && now - s->lastShown < std::chrono::milliseconds(100)) return 0;
  s->lastShown = now;
  const double dSeconds = std::chrono::duration<double>(now - s->began).count();
  TransferProgress p;
  p.nDone = s->nStart + nNow;
  p.nTotal = nTotal > 0 ? s->nStart + nTotal : 0;
  p.dRate = dSeconds > 0 ? static_cast<double>(nNow) / dSeconds : 0;
  if (s->pProgress != nullptr && *s->pProgress) (*s->pProgress)(p);
  return 0;
}

// One attempt: appends to the partial file from its current size.
CURLcode Attempt(const TransferRequest& r, const std::string& strPart, const ProgressFn& progress,
                 AttemptState& state, std::string& strError) {
  std::error_code ec;
  state.nStart = fs::exists(strPart, ec) ? static_cast<int64_t>(fs::file_size(strPart, ec)) : 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(strPart.c_str(), "ab"));
  if (!file) {
    strError = "cannot write " + strPart;
    return CURLE_WRITE_ERROR;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& h : r.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  char szError[CURL_ERROR_SIZE] = {};
  state.pFile = file.get();
  state.pProgress = &progress;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, r.strUrl.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, szError);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zophost/1.0");
  if (!r.strCookies.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, r.strCookies.c_str());
  if (!r.strReferer.empty()) curl_easy_setopt(c, CURLOPT_REFERER, r.strReferer.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (state.nStart > 0) curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(state.nStart));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);
  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &state.nHttpCode);
  if (std::fflush(file.get()) != 0 && code == CURLE_OK) code = CURLE_WRITE_ERROR;
  // A server that ignores the range sends the whole file again: start over
  // rather than append it to what is there.
  if (code == CURLE_OK && state.nStart > 0 && state.nHttpCode == 200) code = CURLE_RANGE_ERROR;
  if (code != CURLE_OK) strError = szError[0] != 0 ? szError : curl_easy_strerror(code);
  return code;
}

}  // namespace

TransferResult Transfer(const TransferRequest& r, const ProgressFn& progress, const NoticeFn& notice) {
  static const CURLcode kGlobal = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kGlobal;
  TransferResult result;
  const std::string strPart = r.strTarget + ".part";
  std::error_code ec;
  for (int i = 0; i < r.nAttempts; ++i) {
    AttemptState state;
    std::string strError;
    result.nAttemptsUsed = i + 1;
    const CURLcode code = Attempt(r, strPart, progress, state, strError);
    result.nResumedAt = state.nStart;
    if (code == CURLE_OK) {
      fs::rename(strPart, r.strTarget, ec);
      if (ec) {
        result.strError = "cannot rename " + strPart + ": " + ec.message();
        return result;
      }
      result.status = TransferStatus::Done;
      result.strSha256 = FileSha256(r.strTarget);
      return result;
    }
    result.strError = strError;
    if (code == CURLE_RANGE_ERROR || (code == CURLE_HTTP_RETURNED_ERROR && state.nHttpCode == 416)) {
      if (notice) notice("the server cannot resume; starting over");
      fs::remove(strPart, ec);
      continue;
    }
    // Only a transfer cut short is worth resuming; refusals and bad links are final.
    const bool bCutShort = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                           code == CURLE_OPERATION_TIMEDOUT || code == CURLE_GOT_NOTHING;
    if (!bCutShort) return result;
    if (notice && i + 1 < r.nAttempts) {
      notice("transfer interrupted (" + strError + "); resuming at " +
             std::to_string(fs::exists(strPart, ec) ? fs::file_size(strPart, ec) : 0) + " bytes");
    }
  }
  return result;
}

std::string SafeFileName(std::string strName, const std::string& strUrl) {
  if (strName.empty()) {
    const std::string strPath = strUrl.substr(0, strUrl.find_first_of("?#"));
    strName = strPath.substr(strPath.find_last_of('/') + 1);
  }
  // A zopster or a link never makes us write outside the output folder.
  std::replace(strName.begin(), strName.end(), '\\', '/');
  strName = fs::path(strName).filename().string();
  if (strName.empty() || strName == "." || strName == "..") strName = "download.bin";
  return strName;
}

std::string FormatBytes(double dBytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int i = 0;
  while (dBytes >= 1024 && i < 4) {
    dBytes /= 1024;
    ++i;
  }
  char sz[32];
  std::snprintf(sz, sizeof sz, i == 0 ? "%.0f %s" : "%.1f %s", dBytes, kUnits[i]);
  return sz;
}

std::string FormatProgress(const TransferProgress& p, int nBarWidth) {
  std::string line = "[";
  const double dShare = p.nTotal > 0 ? std::min(1.0, static_cast<double>(p.nDone) / p.nTotal) : 0.0;
  const int nFilled = static_cast<int>(std::lround(dShare * nBarWidth));
  for (int i = 0; i < nBarWidth; ++i) line += i < nFilled ? "#" : ".";
  char sz[160];
  std::string strLeft = "--:--";
  if (p.nTotal > 0 && p.dRate > 0) {
    const long nSeconds = std::lround(static_cast<double>(p.nTotal - p.nDone) / p.dRate);
    std::snprintf(sz, sizeof sz, "%ld:%02ld", nSeconds / 60, nSeconds % 60);
    strLeft = sz;
  }
  std::snprintf(sz, sizeof sz, "] %3d%%  %s / %s  %s/s  %s left", static_cast<int>(dShare * 100),
                FormatBytes(static_cast<double>(p.nDone)).c_str(),
                p.nTotal > 0 ? FormatBytes(static_cast<double>(p.nTotal)).c_str() : "?",
                FormatBytes(p.dRate).c_str(), strLeft.c_str());
  return line + sz;
}

}  // namespace zop::zophost
