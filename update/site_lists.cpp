#include "update/site_lists.h"

#include <string>

#include "platform/registry.h"
#include "platform/text.h"
#include "support/server_settings.h"
#include "zop/types.h"

namespace zop::update {

namespace {

constexpr int32_t kErrorFileNotFound = 2;

// The key is deleted with anything below it: it holds only the list, and a
// stray sub-key must not keep the list from ever being refreshed.
void StoreList(const char16_t* pKey, const std::vector<std::u16string>& lines) {
  using namespace platform;
  const int32_t deleted = RegDeleteTree(HKEY_CURRENT_USER, pKey);
  if (deleted != 0 && deleted != kErrorFileNotFound) return;
  UniqueKey key;
  if (RegCreateKeyEx(HKEY_CURRENT_USER, pKey, KEY_ALL_ACCESS, key.put(), nullptr) != 0) return;
  uint32_t counter = 1;
  for (const std::u16string& line : lines) {
    const std::u16string name = platform::FromUtf8(std::to_string(counter++));
    // Stored with its terminating zero, as string values usually are.
    const auto bytes = static_cast<uint32_t>((line.size() + 1) * sizeof(char16_t));
    if (RegSetValueEx(key.get(), name.c_str(), REG_SZ, reinterpret_cast<const uint8_t*>(line.c_str()), bytes) != 0) {
      return;
    }
  }
}

void UpdateList(const char16_t* pPath, const char16_t* pKey, const TransferLimits& limits) noexcept {
  try {
    WebClient client(limits);
    const std::optional<std::u16string> text = client.DownloadString(ServerBase(Server::Update) + pPath);
    if (!text || text->empty()) return;
    StoreList(pKey, NonEmptyLines(*text));
  } catch (...) {
  }
}

}  // namespace

// Empty lines are dropped, so every CR and every LF can end a line: a CR LF
// pair only adds an empty line between them.
std::vector<std::u16string> NonEmptyLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == std::u16string_view::npos) end = text.size();
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void UpdateUnsupportedList(const TransferLimits& limits) noexcept {
  UpdateList(u"/xml/UnsupportedZopsters.aspx", kUnsupportedListKey, limits);
}

void UpdateUrlParsersList(const TransferLimits& limits) noexcept {
  UpdateList(u"/xml/UrlParsers.aspx", kUrlParsersListKey, limits);
}

}  // namespace zop::update
