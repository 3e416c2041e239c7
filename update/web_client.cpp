/*
 * Sends GET requests through libcurl: one reused easy handle serves single downloads, and a multi
 * handle with recycled easy handles serves parallel file downloads. Every transfer writes through
 * a Sink that counts bytes against the body cap, into memory or into a ReplacingFile committed
 * only after success. Text is decoded by byte-order mark, then by the response's charset through
 * iconv, else as UTF-8.
 */
#include "update/web_client.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/text.h"
#include "update/replacing_file.h"

namespace zop::update {

namespace fs = std::filesystem;

namespace {

std::u16string DecodeUtf16(std::string_view bytes, bool bBigEndian) {
  std::u16string text;
  text.reserve(bytes.size() / 2 + 1);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Big-endian takes the high byte first; for little-endian input the high byte is the second of
    // each pair, so bytes 41 00 give U+0041.
    const auto hi = static_cast<unsigned char>(bytes[bBigEndian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(bytes[bBigEndian ? i + 1 : i]);
    text += static_cast<char16_t>(hi << 8 | lo);
  }
  // An odd trailing byte cannot form a unit and becomes one replacement character.
  if (bytes.size() % 2 != 0) text += u'\uFFFD';
  return text;
}

std::string CharsetOf(std::string_view contentType) {
  std::string lower(contentType);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string charset = lower.substr(at + 8);
  // The value ends at ";", a space or a tab and loses its quotes: 'text/xml; Charset="ISO-8859-1"'
  // gives "iso-8859-1".
  charset = charset.substr(0, charset.find_first_of("; \t"));
  std::erase(charset, '"');
  std::erase(charset, '\'');
  return charset;
}

// Any charset the C library knows, to UTF-8; undecodable bytes become U+FFFD.
std::optional<std::string> ToUtf8With(const std::string& charset, std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  // An unknown charset gives nothing, and DecodeBody then falls back to UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string input(bytes);
  char* in = input.data();
  size_t inLeft = input.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t r = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    if (r != static_cast<size_t>(-1)) continue;
    // E2BIG only means the 4 KB buffer filled; what it held is already appended, so conversion
    // simply goes on.
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";  // EILSEQ or a cut-off sequence at the end
    // Any other failure skips one input byte, so the loop moves past the bad byte instead of
    // repeating it.
    ++in;
    --inLeft;
  }
  ::iconv_close(cd);
  return out;
}

// Bytes 0x7F and up cover every byte of a non-ASCII character's UTF-8 form, so "é" (C3 A9) becomes
// "%C3%A9"; "%" is not listed, so existing escapes pass through.
bool MustEscape(unsigned char c) { return c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr; }

void InitCurlOnce() {
  static std::once_flag once;
  // The global libcurl setup runs at most once per process, however many clients are built.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Receives the body and enforces the size cap, whether or not the server
// announced a length.
struct Sink {
  std::function<bool(const char*, size_t)> write;
  uint64_t nMax = 0;
  uint64_t nTotal = 0;
};

size_t OnBody(char* p, size_t size, size_t count, void* pUser) {
  auto* sink = static_cast<Sink*>(pUser);
  const size_t bytes = size * count;
  // Checked before counting, so a chunk that would cross the cap is refused whole; returning
  // anything but the byte count makes libcurl end the transfer with a write error.
  if (sink->nTotal + bytes > sink->nMax) return 0;  // aborts the transfer
  sink->nTotal += bytes;
  return sink->write(p, bytes) ? bytes : 0;
}

}  // namespace

std::u16string DecodeBody(std::string_view bytes, std::string_view contentType) {
  // The marks are tried before any charset the server names, and each is stripped before decoding.
  if (bytes.starts_with("\xEF\xBB\xBF")) return platform::FromUtf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return DecodeUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return DecodeUtf16(bytes.substr(2), true);
  const std::string charset = CharsetOf(contentType);
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (std::optional<std::string> utf8 = ToUtf8With(charset, bytes)) return platform::FromUtf8(*utf8);
  }
  return platform::FromUtf8(bytes);
}

std::string EscapeUrl(std::u16string_view url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : platform::ToUtf8(url)) {
    if (MustEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// The options every transfer of a client shares.
void Configure(CURL* curl, const TransferLimits& limits, const std::string& caFile) {
  // Stops libcurl from using signals, as multithreaded use of libcurl requires.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A direct connection: no proxy from the environment either.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count()));
  // With the next option: less than one byte per second for stallTimeout seconds aborts the
  // transfer; the floor of one second keeps a zero from turning the check off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(limits.stallTimeout.count())));
  // Refuses a body whose announced length exceeds the cap; OnBody enforces the cap on the bytes
  // that actually arrive.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.nMaxBodyBytes));
  if (!caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    // With a file set, only its certificates are trusted and no certificate folder is searched.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
}

// True when the transfer ended well with a status below 400.
bool Succeeded(CURL* curl, CURLcode code) {
  if (code != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A status left at 0 fails; a 3xx is accepted as it stands after redirects were followed.
  return status >= 200 && status < 400;
}

struct EasyFree {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct MultiFree {
  void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
using UniqueEasy = std::unique_ptr<CURL, EasyFree>;

}  // namespace

struct WebClient::Impl {
  TransferLimits limits;
  UniqueEasy curl;
  std::string caFile;
  explicit Impl(TransferLimits l) : limits(std::move(l)) {
    InitCurlOnce();
    if (!limits.caFile.empty()) caFile = limits.caFile.string();
    curl.reset(curl_easy_init());
    if (curl) Configure(curl.get(), limits, caFile);
  }
  // True when the whole body arrived with a status below 400.
  bool Get(std::u16string_view url, Sink& sink, std::string* pContentType) {
    if (!curl) return false;
    // Get sets the cap itself; a Sink left at its default of 0 would refuse every nonempty body.
    sink.nMax = limits.nMaxBodyBytes;
    const std::string escaped = EscapeUrl(url);
    curl_easy_setopt(curl.get(), CURLOPT_URL, escaped.c_str());
    // The handle is reused, so the method and the sink are set again for each request.
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    if (!Succeeded(curl.get(), curl_easy_perform(curl.get()))) return false;
    if (pContentType != nullptr) {
      char* type = nullptr;
      curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
      *pContentType = type != nullptr ? type : "";
    }
    return true;
  }
};

// An exception here leaves m_pImpl null, and every download then reports failure instead of
// throwing.
WebClient::WebClient(TransferLimits limits) {
  try {
    m_pImpl = std::make_unique<Impl>(std::move(limits));
  } catch (...) {
  }
}

WebClient::~WebClient() = default;

std::optional<std::u16string> WebClient::DownloadString(std::u16string_view url) {
  std::optional<Body> body = DownloadBytes(url);
  if (!body) return std::nullopt;
  try {
    return DecodeBody(body->bytes, body->contentType);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<WebClient::Body> WebClient::DownloadBytes(std::u16string_view url) {
  try {
    if (!m_pImpl) return std::nullopt;
    Body body;
    Sink sink;
    sink.write = [&body](const char* p, size_t n) {
      body.bytes.append(p, n);
      return true;
    };
    if (!m_pImpl->Get(url, sink, &body.contentType)) return std::nullopt;
    return body;
  } catch (...) {
    return std::nullopt;
  }
}

bool WebClient::DownloadFile(std::u16string_view url, const fs::path& target) {
  try {
    if (!m_pImpl) return false;
    ReplacingFile file(target);
    if (!file.IsOpen()) return false;
    Sink sink;
    sink.write = [&file](const char* p, size_t n) { return file.Write(p, n); };
    // Commit runs only after Get succeeded, so a failed or capped transfer never replaces the
    // target.
    return m_pImpl->Get(url, sink, nullptr) && file.Commit();
  } catch (...) {
    return false;
  }
}

namespace {

// One transfer of DownloadFiles: its own handle and replacing file.
struct Transfer {
  size_t nIndex = 0;
  UniqueEasy easy;
  std::unique_ptr<ReplacingFile> file;
  Sink sink;
  std::string url;
};

}  // namespace

std::vector<bool> WebClient::DownloadFiles(const std::vector<FileJob>& jobs, size_t nParallel) {
  std::vector<bool> done(jobs.size(), false);
  try {
    if (!m_pImpl || jobs.empty()) return done;
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi) return done;
    // Zero is taken as one; the multi handle also opens no more than nParallel connections to one
    // host.
    nParallel = std::max<size_t>(1, nParallel);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(nParallel));
    std::vector<std::unique_ptr<Transfer>> running;
    size_t nNext = 0;
    // Handles of finished transfers are kept for the next ones: a handle
    // keeps its own connection warm besides the multi handle's pool.
    std::vector<UniqueEasy> idle;
    auto start = [&]() {
      // Every continue leaves that job false and moves on to the next, so a file that cannot be
      // opened or a handle that cannot be made never stops the other jobs.
      while (nNext < jobs.size() && running.size() < nParallel) {
        auto t = std::make_unique<Transfer>();
        t->nIndex = nNext++;
        t->file = std::make_unique<ReplacingFile>(jobs[t->nIndex].target);
        if (!t->file->IsOpen()) continue;
        if (!idle.empty()) {
          // A recycled handle keeps the options Configure set; only URL, method and sink are set
          // again below.
          t->easy = std::move(idle.back());
          idle.pop_back();
        } else {
          t->easy.reset(curl_easy_init());
          if (!t->easy) continue;
          Configure(t->easy.get(), m_pImpl->limits, m_pImpl->caFile);
        }
        t->sink.nMax = m_pImpl->limits.nMaxBodyBytes;
        ReplacingFile* pFile = t->file.get();
        t->sink.write = [pFile](const char* p, size_t n) { return pFile->Write(p, n); };
        t->url = EscapeUrl(jobs[t->nIndex].url);
        curl_easy_setopt(t->easy.get(), CURLOPT_URL, t->url.c_str());
        curl_easy_setopt(t->easy.get(), CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(t->easy.get(), CURLOPT_WRITEDATA, &t->sink);
        if (curl_multi_add_handle(multi.get(), t->easy.get()) != CURLM_OK) continue;
        running.push_back(std::move(t));
      }
    };
    start();
    while (!running.empty()) {
      int nStillRunning = 0;
      if (curl_multi_perform(multi.get(), &nStillRunning) != CURLM_OK) break;
      int nQueued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &nQueued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi.get(), easy);
        auto it = std::find_if(running.begin(), running.end(), [easy](const auto& t) { return t->easy.get() == easy; });
        if (it == running.end()) continue;
        std::unique_ptr<Transfer> t = std::move(*it);
        running.erase(it);
        // A file is committed only when its transfer succeeded; the handle goes back to the idle
        // list either way.
        done[t->nIndex] = Succeeded(easy, code) && t->file->Commit();
        idle.push_back(std::move(t->easy));
      }
      start();
      // Waits at most a second for activity; a multi error ends the loop just as a perform error
      // does.
      if (!running.empty() && curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    // Unfinished handles are detached before they and the multi handle are freed; their jobs stay
    // false and their files are never committed.
    for (auto& t : running) curl_multi_remove_handle(multi.get(), t->easy.get());
  } catch (...) {
  }
  return done;
}

}  // namespace zop::update
