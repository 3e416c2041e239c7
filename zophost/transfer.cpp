/*
 * Downloads one file over HTTP(S) with libcurl into a locked ".part" beside its final name, then
 * publishes it by renaming. Transfer claims a name, and Fill runs the attempts. For each attempt,
 * ResumePoint picks the start offset from the .part's size and its ".part.meta" record, and
 * Attempt drives curl, whose callbacks share one AttemptState. On success, CheckPart verifies size
 * and checksum before Publish renames the .part. Finish removes a leftover that never received a
 * byte. The remaining functions build names, read and write the record, and format progress text.
 */
#include "zophost/transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "zophost/checksum.h"
#include "zophost/files.h"
#include "zophost/terminal.h"

namespace zop::zophost {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Example: "a.zip" is filled as "a.zip.part" and described by "a.zip.part.meta".
constexpr char kPartSuffix[] = ".part";
constexpr char kRecordSuffix[] = ".part.meta";
// Caps the numbered names ClaimTarget and Publish try; NumberedName numbers n from 1 to 999 after
// the plain name.
constexpr int kMaxNumberedNames = 1000;

struct CurlDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistDeleter {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

std::string ReadText(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int64_t SizeOfFd(int nFd) {
  const off_t n = ::lseek(nFd, 0, SEEK_END);
  // Reading the size this way also leaves the descriptor's offset at the end of the file; an lseek
  // error counts as an empty file.
  return n < 0 ? 0 : static_cast<int64_t>(n);
}

// The claimed file: its final path and the lock on its .part.
struct Claim {
  std::string strTarget;
  FileLock part;
  std::string Part() const { return strTarget + kPartSuffix; }
  std::string Record() const { return strTarget + kRecordSuffix; }
};

// The first name that is free (or, with bOverwrite, the given one) whose
// .part no other run holds.
bool ClaimTarget(const TransferRequest& r, const NoticeFn& notice, Claim& claim) {
  std::error_code ec;
  // n = 0 tries the name as given. Without bOverwrite an existing final file is skipped, and a
  // .part locked by another run is always skipped, so two runs never fill the same .part.
  for (int n = 0; n < kMaxNumberedNames; ++n) {
    const std::string strTarget = (fs::path(r.strFolder) / NumberedName(r.strFileName, n)).string();
    if (!r.bOverwrite && fs::exists(strTarget, ec)) continue;
    if (claim.part.TryLock(strTarget + kPartSuffix)) {
      claim.strTarget = strTarget;
      return true;
    }
    if (notice) notice(strTarget + kPartSuffix + " is being filled by another run; choosing another name");
  }
  // Fails once every name up to kMaxNumberedNames is taken or its .part could not be locked, e.g.
  // in a folder that cannot be written.
  return false;
}

// One attempt's state, reached by every curl callback through its user pointer. The pointers
// borrow Fill's request, claim and callbacks, and the state lives for that attempt only.
struct AttemptState {
  const TransferRequest* pRequest = nullptr;
  const Claim* pClaim = nullptr;
  const ProgressFn* pProgress = nullptr;
  const NoticeFn* pNotice = nullptr;
  CURL* pCurl = nullptr;
  int64_t nStart = 0;
  long nHttpCode = 0;
  bool bBodyStarted = false;
  int nWriteErrno = 0;
  std::string strRecordError;
  PartRecord record;
  Clock::time_point began = Clock::now();
  Clock::time_point lastShown{};
};

std::string HeaderValue(const std::string& strLine, const char* pName) {
  const size_t n = std::strlen(pName);
  // Matches the name in any case, with the colon right after it. Example: "ETag: \"x1\"\r\n" gives
  // "\"x1\"".
  if (strLine.size() <= n || strncasecmp(strLine.c_str(), pName, n) != 0 || strLine[n] != ':') return {};
  std::string v = strLine.substr(n + 1);
  v.erase(0, v.find_first_not_of(" \t"));
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

size_t OnHeader(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto* s = static_cast<AttemptState*>(pUser);
  const std::string line(pData, nSize * nCount);
  // Each response in a redirect chain starts with a status line. Clearing here keeps validators of
  // an earlier response from being credited to the final one.
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a redirect): its own validators
    s->record.strETag.clear();
    s->record.strLastModified.clear();
  }
  if (auto v = HeaderValue(line, "ETag"); !v.empty()) s->record.strETag = v;
  if (auto v = HeaderValue(line, "Last-Modified"); !v.empty()) s->record.strLastModified = v;
  // Returning the full count tells curl the header was taken; any other count aborts the transfer.
  return nSize * nCount;
}

// Before the first byte of a body: a server that sent the whole file instead
// of the rest (changed since, or no ranges) starts the file over; the record
// of what this .part belongs to is written for a later resume.
bool StartBody(AttemptState& s) {
  s.bBodyStarted = true;
  curl_easy_getinfo(s.pCurl, CURLINFO_RESPONSE_CODE, &s.nHttpCode);
  const int nFd = s.pClaim->part.Fd();
  // A resume sent Range and If-Range, so any status but 206 means a whole body arrives. The .part
  // is emptied and nStart reset so progress and CheckPart count from 0.
  if (s.nStart > 0 && s.nHttpCode != 206) {
    if (*s.pNotice) (*s.pNotice)("the server sent the whole file (changed, or no resuming); starting over");
    if (::ftruncate(nFd, 0) != 0) {
      s.nWriteErrno = errno;
      return false;
    }
    s.nStart = 0;
  }
  s.record.strSourceUrl = s.pRequest->strSourceUrl;
  s.record.strUrl = s.pRequest->strUrl;
  // Written before any body byte, so a run stopped mid-body leaves a .part whose record
  // ResumePoint can match. A failed write aborts the transfer through WriteBody.
  return WriteFileAtomic(s.pClaim->Record(), FormatPartRecord(s.record), s.strRecordError);
}

size_t WriteBody(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto* s = static_cast<AttemptState*>(pUser);
  // Returning fewer bytes than given makes curl stop with a write error; nWriteErrno or
  // strRecordError tell Attempt why.
  if (!s->bBodyStarted && !StartBody(*s)) return 0;
  const size_t nTotal = nSize * nCount;
  size_t nDone = 0;
  while (nDone < nTotal) {
    const ssize_t n = ::write(s->pClaim->part.Fd(), pData + nDone, nTotal - nDone);
    if (n < 0 && errno == EINTR) continue;
    // A write that stores nothing without an error is reported as ENOSPC.
    if (n <= 0) {
      s->nWriteErrno = n < 0 ? errno : ENOSPC;
      return 0;
    }
    nDone += static_cast<size_t>(n);
  }
  return nTotal;
}

int OnProgress(void* pUser, curl_off_t nTotal, curl_off_t nNow, curl_off_t, curl_off_t) {
  auto* s = static_cast<AttemptState*>(pUser);
  const auto now = Clock::now();
  const bool bEnd = nTotal > 0 && nNow >= nTotal;
  // At most one update per 100 ms, except when the known total is reached, so the last report
  // shows the end.
  if (!bEnd && now - s->lastShown < std::chrono::milliseconds(100)) return 0;
  s->lastShown = now;
  const double dSeconds = std::chrono::duration<double>(now - s->began).count();
  TransferProgress p;
  // curl counts only this attempt's bytes. Adding nStart gives whole-file figures: resuming at 4
  // MiB, with curl at 1 of 6 MiB, reports 5 of 10 MiB. The rate stays this attempt's own.
  p.nDone = s->nStart + nNow;
  // With no length from the server, the size the zopster announced is used (0 when it gave none).
  p.nTotal = nTotal > 0 ? s->nStart + nTotal : s->pRequest->nExpectedSize;
  p.dRate = dSeconds > 0 ? static_cast<double>(nNow) / dSeconds : 0;
  if (*s->pProgress) (*s->pProgress)(p);
  return 0;
}

// Where this attempt starts: the .part's size when it provably belongs to
// this download, else 0 after emptying it.
int64_t ResumePoint(const TransferRequest& r, const Claim& claim, PartRecord& record, const NoticeFn& notice) {
  const int64_t nHave = SizeOfFd(claim.part.Fd());
  // An empty .part has nothing to verify, so the record is not read.
  if (nHave == 0) return 0;
  PartRecord stored;
  // Resuming needs an intact record, the same source link and a validator for If-Range; without a
  // validator the server cannot confirm the bytes belong to the same file.
  if (ParsePartRecord(ReadText(claim.Record()), stored) && stored.strSourceUrl == r.strSourceUrl &&
      !stored.Validator().empty()) {
    record = stored;
    return nHave;
  }
  if (notice) notice(claim.Part() + " is not from this download (or the server gave no validator); starting over");
  return ::ftruncate(claim.part.Fd(), 0) == 0 ? 0 : nHave;
}

CURLcode Attempt(const TransferRequest& r, const Claim& claim, AttemptState& state, std::string& strError) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // release hands the list to curl_slist_append, and reset takes back the head it returns.
  for (const std::string& h : r.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  if (state.nStart > 0) {
    // The server sends the range only while the validator still matches, and otherwise the whole
    // file with 200, which StartBody handles.
    headers.reset(curl_slist_append(headers.release(), ("If-Range: " + state.record.Validator()).c_str()));
  }
  char szError[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  state.pCurl = c;
  curl_easy_setopt(c, CURLOPT_URL, r.strUrl.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Only http and https are allowed, for the first request and for every redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // HTTP statuses of 400 and up become CURLE_HTTP_RETURNED_ERROR, with the status kept in
  // nHttpCode for Fill (416).
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Below 1 byte per second for 60 seconds, curl aborts with CURLE_OPERATION_TIMEDOUT, which Fill
  // counts as cut short and resumes.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);  // fewer, larger writes
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, szError);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zophost/1.0");
  if (r.nRateLimit > 0) curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(r.nRateLimit));
  if (!r.strCookies.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, r.strCookies.c_str());
  if (!r.strReferer.empty()) curl_easy_setopt(c, CURLOPT_REFERER, r.strReferer.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // A plain range rather than curl's resume: a server that answers with the
  // whole file (If-Range did not match) is taken as a fresh start.
  const std::string strRange = std::to_string(state.nStart) + "-";
  // Example: nStart 4096 asks for "4096-", every byte from offset 4096 to the end.
  if (state.nStart > 0) curl_easy_setopt(c, CURLOPT_RANGE, strRange.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);
  // Blocks until done; every callback runs on this thread and writes into state.
  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &state.nHttpCode);
  // A successful response with no body never calls WriteBody, so StartBody runs here to empty a
  // stale .part and write the record anyway.
  if (code == CURLE_OK && !state.bBodyStarted && !StartBody(state)) code = CURLE_WRITE_ERROR;  // an empty body
  // Local write and record errors come first: aborting from a callback also yields a curl error,
  // whose text would say less.
  if (state.nWriteErrno != 0) {
    strError = WriteError(claim.Part(), state.nWriteErrno);
  } else if (!state.strRecordError.empty()) {
    strError = state.strRecordError;
  } else if (code != CURLE_OK) {
    strError = szError[0] != 0 ? szError : curl_easy_strerror(code);
  }
  return code;
}

// The finished .part takes its final name; without bOverwrite an existing
// file (one that appeared meanwhile included) is never replaced.
bool Publish(const TransferRequest& r, Claim& claim, std::string& strFinal, std::string& strError) {
  const std::string strPart = claim.Part();
  for (int n = 0; n < kMaxNumberedNames; ++n) {
    strFinal = n == 0
                   ? claim.strTarget
                   : (fs::path(r.strFolder) / NumberedName(fs::path(claim.strTarget).filename().string(), n)).string();
    // RENAME_NOREPLACE makes "is the name free" and the rename one atomic step, failing with
    // EEXIST when the name is taken. Example: with "a.zip" taken, "a (1).zip" is tried.
    const int nResult = r.bOverwrite
                            ? ::rename(strPart.c_str(), strFinal.c_str())
                            : ::renameat2(AT_FDCWD, strPart.c_str(), AT_FDCWD, strFinal.c_str(), RENAME_NOREPLACE);
    if (nResult == 0) {
      std::error_code ec;
      // The record goes once the .part has its final name; a finished file needs no resume.
      fs::remove(claim.Record(), ec);
      return true;
    }
    // Any error other than a taken name ends the loop, and strError names the last target tried.
    if (errno != EEXIST) break;
  }
  strError = "cannot rename " + strPart + " to " + strFinal + ": " + std::strerror(errno);
  return false;
}

// The size and checksum the zopster gave, compared with the .part.
bool CheckPart(const TransferRequest& r, const Claim& claim, TransferResult& result) {
  const int64_t nGot = SizeOfFd(claim.part.Fd());
  // An nExpectedSize of 0 means the size is unknown and skips this check.
  if (r.nExpectedSize > 0 && nGot != r.nExpectedSize) {
    result.strError = "size mismatch: the site announced " + std::to_string(r.nExpectedSize) + " bytes, " +
                      std::to_string(nGot) + " arrived";
    return false;
  }
  if (r.strExpectedSha256.empty()) return true;
  // The checksum is computed only when the zopster gave one, and the hex digits are compared in
  // any case.
  result.strSha256 = FileSha256(claim.Part());
  if (strcasecmp(result.strSha256.c_str(), r.strExpectedSha256.c_str()) != 0) {
    result.strError = "checksum MISMATCH: the site gave " + r.strExpectedSha256 + ", the file has " + result.strSha256;
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Attempts until the claimed .part is complete and checked, or the transfer
// fails for good.
TransferResult Fill(const TransferRequest& r, Claim& claim, const ProgressFn& progress, const NoticeFn& notice) {
  TransferResult result;
  result.strTarget = claim.strTarget;
  for (int i = 0; i < r.nAttempts; ++i) {
    AttemptState state;
    state.pRequest = &r;
    state.pClaim = &claim;
    state.pProgress = &progress;
    state.pNotice = &notice;
    // Each attempt measures the .part on disk again, so bytes from an attempt that was cut short
    // are kept.
    state.nStart = ResumePoint(r, claim, state.record, notice);
    std::string strError;
    result.nAttemptsUsed = i + 1;
    const CURLcode code = Attempt(r, claim, state, strError);
    result.nResumedAt = state.nStart;
    if (code == CURLE_OK) {
      if (!CheckPart(r, claim, result)) {
        result.status = TransferStatus::CheckFailed;
        // A file that fails the check keeps its .part name, so it is never taken for a good
        // download.
        result.strError += "; kept as " + claim.Part() + " (not under the final name)";
        return result;
      }
      // When the rename fails, the result keeps its initial status and Publish's error.
      if (!Publish(r, claim, result.strTarget, result.strError)) return result;
      result.status = TransferStatus::Done;
      return result;
    }
    result.strError = strError;
    if (state.nWriteErrno != 0 || !state.strRecordError.empty()) return result;  // a full disk stays full
    // 416 means the range started at or past the server's end. Removing the record makes the next
    // ResumePoint find no match and empty the .part.
    if (code == CURLE_HTTP_RETURNED_ERROR && state.nHttpCode == 416) {
      if (notice) notice("the server cannot resume; starting over");
      std::error_code ec;
      fs::remove(claim.Record(), ec);  // the .part empties at the next attempt
      continue;
    }
    // Only a transfer cut short is worth resuming; refusals and bad links are final.
    const bool bCutShort = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_OPERATION_TIMEDOUT ||
                           code == CURLE_GOT_NOTHING;
    if (!bCutShort) return result;
    if (notice && i + 1 < r.nAttempts) {
      notice("transfer interrupted (" + strError + "); resuming at " + std::to_string(SizeOfFd(claim.part.Fd())) +
             " bytes");
    }
  }
  // Reached when every attempt was cut short or ended in 416.
  result.strError += "; kept as " + claim.Part() + " for a later resume";
  return result;
}

// A .part that never received a byte is not worth keeping.
TransferResult Finish(TransferResult result, const Claim& claim) {
  // A Done result, or a .part holding bytes, passes unchanged. Otherwise both files are removed
  // and the "kept as" note is cut, since nothing was kept.
  if (result.status == TransferStatus::Done || SizeOfFd(claim.part.Fd()) > 0) return result;
  std::error_code ec;
  fs::remove(claim.Part(), ec);
  fs::remove(claim.Record(), ec);
  const auto at = result.strError.find("; kept as ");
  if (at != std::string::npos) result.strError.erase(at);
  return result;
}

}  // namespace

TransferResult Transfer(const TransferRequest& r, const ProgressFn& progress, const NoticeFn& notice) {
  // A function-local static runs libcurl's global setup once, before the first handle, even when
  // called from several threads.
  static const CURLcode kGlobal = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kGlobal;
  TransferResult result;
  Claim claim;
  if (!ClaimTarget(r, notice, claim)) {
    result.strError = "no free name for " + r.strFileName + " in " + r.strFolder + " (or it cannot be written)";
    return result;
  }
  // Finish runs while the claim still holds the .part's lock. The lock is released when claim
  // leaves scope.
  return Finish(Fill(r, claim, progress, notice), claim);
}

std::string SafeFileName(std::string strName, const std::string& strUrl) {
  if (strName.empty()) {
    const std::string strPath = strUrl.substr(0, strUrl.find_first_of("?#"));
    strName = strPath.substr(strPath.find_last_of('/') + 1);
  }
  // A zopster or a link never makes us write outside the output folder.
  std::replace(strName.begin(), strName.end(), '\\', '/');
  // Backslashes become slashes first, so filename() strips either separator: "..\\..\\x" gives
  // "x".
  strName = fs::path(strName).filename().string();
  strName = Printable(strName, '_');
  // "." and ".." would name folders, not files.
  if (strName.empty() || strName == "." || strName == "..") strName = "download.bin";
  return strName;
}

std::string NumberedName(const std::string& strName, int n) {
  if (n == 0) return strName;
  const fs::path p(strName);
  // "archive.tar.gz" keeps its whole extension only for the usual double ones.
  std::string strStem = p.stem().string(), strExt = p.extension().string();
  // Example: "archive.tar.gz" with n = 2 has stem "archive.tar", so it becomes "archive
  // (2).tar.gz"; "a.zip" becomes "a (2).zip".
  if (fs::path(strStem).extension() == ".tar") {
    strExt = ".tar" + strExt;
    strStem = fs::path(strStem).stem().string();
  }
  if (strStem.empty()) strStem = strName, strExt.clear();  // ".bashrc"
  return strStem + " (" + std::to_string(n) + ")" + strExt;
}

std::string FormatPartRecord(const PartRecord& record) {
  // Values pass through Printable, so a newline in a link or header becomes '?' and cannot break
  // the one-line-per-key format.
  auto line = [](const char* pKey, const std::string& v) { return std::string(pKey) + "=" + Printable(v) + "\n"; };
  return "zophost-part 1\n" + line("source", record.strSourceUrl) + line("url", record.strUrl) +
         line("etag", record.strETag) + line("last-modified", record.strLastModified) + "end\n";
}

bool ParsePartRecord(const std::string& strText, PartRecord& record) {
  std::istringstream in(strText);
  std::string line;
  // The first line must be the version header; any other text, an empty file included, is
  // rejected.
  if (!std::getline(in, line) || line != "zophost-part 1") return false;
  PartRecord r;
  bool bEnd = false;
  while (std::getline(in, line)) {
    if (line == "end") {
      bEnd = true;
      break;
    }
    const auto eq = line.find('=');
    // A line without '=' or with an unknown key rejects the whole record, and ResumePoint then
    // starts over.
    if (eq == std::string::npos) return false;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "source")
      r.strSourceUrl = v;
    else if (k == "url")
      r.strUrl = v;
    else if (k == "etag")
      r.strETag = v;
    else if (k == "last-modified")
      r.strLastModified = v;
    else
      return false;
  }
  // Without the closing "end" line the record was cut short and is rejected.
  if (!bEnd) return false;  // cut short
  record = r;
  return true;
}

std::string FormatBytes(double dBytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int i = 0;
  // Divides by 1024 up to TiB. Example: 1536 gives "1.5 KiB"; plain bytes show no decimals, e.g.
  // "512 B".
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
  // The share is capped at 1, so a server sending more than announced cannot overfill the bar. An
  // unknown total gives 0.
  const double dShare = p.nTotal > 0 ? std::min(1.0, static_cast<double>(p.nDone) / p.nTotal) : 0.0;
  const int nFilled = static_cast<int>(std::lround(dShare * nBarWidth));
  for (int i = 0; i < nBarWidth; ++i) line += i < nFilled ? "#" : ".";
  char sz[160];
  std::string strLeft = "--:--";
  if (p.nTotal > 0 && p.dRate > 0) {
    // The time left is based on this attempt's rate. Example: 125 seconds prints "2:05". With no
    // total or no rate it shows "--:--".
    const long nSeconds = std::lround(static_cast<double>(p.nTotal - p.nDone) / p.dRate);
    std::snprintf(sz, sizeof sz, "%ld:%02ld", nSeconds / 60, nSeconds % 60);
    strLeft = sz;
  }
  std::snprintf(sz, sizeof sz, "] %3d%%  %s / %s  %s/s  %s left", static_cast<int>(dShare * 100),
                FormatBytes(static_cast<double>(p.nDone)).c_str(),
                p.nTotal > 0 ? FormatBytes(static_cast<double>(p.nTotal)).c_str() : "?", FormatBytes(p.dRate).c_str(),
                strLeft.c_str());
  return line + sz;
}

}  // namespace zop::zophost
