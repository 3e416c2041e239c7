// The update run's web client: plain GET requests over HTTP or HTTPS, always
// on a direct connection (whatever proxy the environment names), with limits
// so that a stalled or endless server cannot hold a run forever.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zop::update {

struct TransferLimits {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // A transfer that receives nothing for this long is abandoned (whole
  // seconds; at least one).
  std::chrono::seconds stallTimeout{std::chrono::seconds(60)};
  // The whole request, from connecting to the last byte.
  std::chrono::milliseconds totalTimeout{std::chrono::minutes(10)};
  // Bodies larger than this are refused (and nothing is stored).
  uint64_t nMaxBodyBytes = 64ull << 20;
  // Certificates trusted for HTTPS in addition to none: empty uses the
  // system's; a file replaces them (tests trust their own server this way).
  std::filesystem::path caFile;
};

// The response body decoded to text: a byte-order mark decides first, then
// the charset the response names, else UTF-8. Sequences that do not decode
// become U+FFFD.
std::u16string DecodeBody(std::string_view bytes, std::string_view contentType);

// Characters a URL cannot carry as they stand (controls, blanks, anything
// beyond ASCII) percent-encoded; everything else, "%" included, unchanged.
std::string EscapeUrl(std::u16string_view url);

// One client serves every request of a run (connections are reused). Only
// http and https URLs are fetched, redirects included. Nothing throws.
class WebClient {
 public:
  explicit WebClient(TransferLimits limits = {});
  ~WebClient();
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  // The body as text; nothing on any transport failure, HTTP error status
  // (400 and above) or limit.
  std::optional<std::u16string> DownloadString(std::u16string_view url);
  // The body's exact bytes and the content type the response named.
  struct Body {
    std::string bytes;
    std::string contentType;
  };
  std::optional<Body> DownloadBytes(std::u16string_view url);
  // Stores the body at the path, replacing an existing file only once the
  // whole body has arrived; false (and the old file untouched) otherwise.
  bool DownloadFile(std::u16string_view url, const std::filesystem::path& target);
  // Many files at once: up to nParallel transfers run together and share
  // their connections. Each file is stored as DownloadFile stores it; the
  // result tells, per job, whether it was.
  struct FileJob {
    std::u16string url;
    std::filesystem::path target;
  };
  std::vector<bool> DownloadFiles(const std::vector<FileJob>& jobs, size_t nParallel);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace zop::update
