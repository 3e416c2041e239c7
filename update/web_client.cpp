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
    const auto hi = static_cast<unsigned char>(bytes[bBigEndian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(bytes[bBigEndian ? i + 1 : i]);
    text += static_cast<char16_t>(hi << 8 | lo);
  }
  if (bytes.size() % 2 != 0) text += u'\uFFFD';
  return text;
}

std::string CharsetOf(std::string_view contentType) {
  std::string lower(contentType);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string charset = lower.substr(at + 8);
  charset = charset.substr(0, charset.find_first_of("; \t"));
  std::erase(charset, '"');
  std::erase(charset, '\'');
  return charset;
}

// Any charset the C library knows, to UTF-8; undecodable bytes become U+FFFD.
std::optional<std::string> ToUtf8With(const std::string& charset, std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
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
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";  // EILSEQ or a cut-off sequence at the end
    ++in;
    --inLeft;
  }
  ::iconv_close(cd);
  return out;
}

bool MustEscape(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr;
}

void InitCurlOnce() {
  static std::once_flag once;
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
  if (sink->nTotal + bytes > sink->nMax) return 0;  // aborts the transfer
  sink->nTotal += bytes;
  return sink->write(p, bytes) ? bytes : 0;
}

}  // namespace

std::u16string DecodeBody(std::string_view bytes, std::string_view contentType) {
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

struct WebClient::Impl {
  TransferLimits limits;
  CURL* curl = nullptr;
  std::string caFile;

  explicit Impl(TransferLimits l) : limits(std::move(l)) {
    InitCurlOnce();
    curl = curl_easy_init();
    if (curl == nullptr) return;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A direct connection: no proxy from the environment either.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(limits.stallTimeout.count())));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.nMaxBodyBytes));
    if (!limits.caFile.empty()) {
      caFile = limits.caFile.string();
      curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  }
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // True when the whole body arrived with a status below 400.
  bool Get(std::u16string_view url, Sink& sink, std::string* pContentType) {
    if (curl == nullptr) return false;
    sink.nMax = limits.nMaxBodyBytes;
    const std::string escaped = EscapeUrl(url);
    curl_easy_setopt(curl, CURLOPT_URL, escaped.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (curl_easy_perform(curl) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 400) return false;
    if (pContentType != nullptr) {
      char* type = nullptr;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
      *pContentType = type != nullptr ? type : "";
    }
    return true;
  }
};

WebClient::WebClient(TransferLimits limits) {
  try {
    m_pImpl = std::make_unique<Impl>(std::move(limits));
  } catch (...) {
  }
}

WebClient::~WebClient() = default;

std::optional<std::u16string> WebClient::DownloadString(std::u16string_view url) {
  try {
    if (!m_pImpl) return std::nullopt;
    std::string body;
    Sink sink;
    sink.write = [&body](const char* p, size_t n) {
      body.append(p, n);
      return true;
    };
    std::string contentType;
    if (!m_pImpl->Get(url, sink, &contentType)) return std::nullopt;
    return DecodeBody(body, contentType);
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
    return m_pImpl->Get(url, sink, nullptr) && file.Commit();
  } catch (...) {
    return false;
  }
}

}  // namespace zop::update
