#include "update/site_lists.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/registry.h"
#include "platform/text.h"
#include "support/server_settings.h"
#include "zop/types.h"

namespace zop::update {

namespace {

// Sub-keys are removed: the key holds only the list, and a stray sub-key must
// not linger under it.
void RemoveSubKeys(HKEY key) {
  using namespace platform;
  for (;;) {
    char16_t name[256];
    uint32_t nLength = 256;
    if (RegEnumKeyEx(key, 0, name, &nLength) != 0) return;
    if (RegDeleteTree(key, std::u16string(name, nLength).c_str()) != 0) return;
  }
}

void UpdateList(const char16_t* pPath, const char16_t* pKey, const ListFetch& fetch) noexcept {
  try {
    static const TrustedKeys kNoKeys;
    WebClient client(fetch.limits);
    const FetchedDocument fetched =
        FetchVerified(client, ServerBase(Server::Update) + pPath, fetch.pKeys ? *fetch.pKeys : kNoKeys);
    if (fetched.refusal != Refusal::None) {
      if (fetch.trace) {
        fetch.trace(u"[ZopstersManager::UpdateList] ___Warning " + std::u16string(pPath) + u" not used: " +
                    std::u16string(RefusalText(fetched.refusal)));
      }
      return;
    }
    if (!fetched.body) return;
    const std::u16string text = DecodeBody(fetched.body->bytes, fetched.body->contentType);
    if (text.empty()) return;
    StoreList(pKey, NonEmptyLines(text));
  } catch (...) {
  }
}

// The numbers 1..nCount in the order of their decimal names ("1", "10",
// "100", ..., "2", ...): the order the store keeps values in, so that it has
// nothing to sort. Calls visit(n) for each.
template <typename Visit>
void ForEachInNameOrder(uint32_t nCount, Visit visit) {
  uint64_t n = 1;
  for (uint32_t k = 0; k < nCount; ++k) {
    visit(static_cast<uint32_t>(n));
    if (n * 10 <= nCount) {
      n *= 10;
      continue;
    }
    while (n % 10 == 9 || n + 1 > nCount) n /= 10;
    ++n;
  }
}

}  // namespace

bool StoreList(const char16_t* pKey, const std::vector<std::u16string>& lines) {
  using namespace platform;
  UniqueKey key;
  if (RegCreateKeyEx(HKEY_CURRENT_USER, pKey, KEY_ALL_ACCESS, key.put(), nullptr) != 0) return false;
  const auto nCount = static_cast<uint32_t>(lines.size());
  // The names end to end; the room is made first, so the views stay valid.
  std::u16string names;
  names.reserve(static_cast<size_t>(nCount) * std::to_string(nCount).size());
  std::vector<RegValueView> values;
  values.reserve(nCount);
  ForEachInNameOrder(nCount, [&](uint32_t n) {
    char digits[10];
    const char* pEnd = std::to_chars(digits, digits + sizeof digits, n).ptr;
    const size_t at = names.size();
    for (const char* p = digits; p != pEnd; ++p) names += static_cast<char16_t>(*p);
    // Stored with its terminating zero, as string values usually are.
    const std::u16string& line = lines[n - 1];
    values.push_back({std::u16string_view(names).substr(at), REG_SZ,
                      {reinterpret_cast<const uint8_t*>(line.c_str()), (line.size() + 1) * sizeof(char16_t)}});
  });
  if (RegReplaceValues(key.get(), values) != 0) return false;
  RemoveSubKeys(key.get());
  return true;
}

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

void UpdateUnsupportedList(const ListFetch& fetch) noexcept {
  UpdateList(u"/xml/UnsupportedZopsters.aspx", kUnsupportedListKey, fetch);
}

void UpdateUrlParsersList(const ListFetch& fetch) noexcept {
  UpdateList(u"/xml/UrlParsers.aspx", kUrlParsersListKey, fetch);
}

}  // namespace zop::update
