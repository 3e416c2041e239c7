// The unsupported-sites list and the URL-parser list: copied line by line
// from the update server into keys of the current user, where the host reads
// them. The plug-in does not interpret the lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "update/signature.h"
#include "update/verified_fetch.h"
#include "update/web_client.h"

namespace zop::update {

inline constexpr char16_t kUnsupportedListKey[] = u"Software\\Norvane\\Zopdesk\\Zopsters\\Unsupported";
inline constexpr char16_t kUrlParsersListKey[] = u"Software\\Norvane\\Zopdesk\\Zopsters\\UrlParsers";

// The non-empty lines of a text; lines end with LF, CR LF or CR alone.
std::vector<std::u16string> NonEmptyLines(std::u16string_view text);

// Replaces the key's values with string values "1", "2", ... holding the
// lines, in one write: a reader sees the old list or the new one. Sub-keys
// (the key holds none of its own) are removed. False when the key could not
// be written (it then holds the old list).
bool StoreList(const char16_t* pKey, const std::vector<std::u16string>& lines);

// How a refresh fetches: the run's limits, and the keys that must have signed
// the list (none: lists are taken unsigned). A refused list is traced.
struct ListFetch {
  TransferLimits limits;
  const TrustedKeys* pKeys = nullptr;
  TraceLine trace;
};

// Fetches the list; an empty body, a failed fetch or a refused signature
// leaves the key as it was. Otherwise the key is replaced whole. Failures end
// the refresh silently.
void UpdateUnsupportedList(const ListFetch& fetch = {}) noexcept;
void UpdateUrlParsersList(const ListFetch& fetch = {}) noexcept;

}  // namespace zop::update
