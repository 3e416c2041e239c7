// The unsupported-sites list and the URL-parser list: copied line by line
// from the update server into keys of the current user, where the host reads
// them. The plug-in does not interpret the lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "update/web_client.h"

namespace zop::update {

inline constexpr char16_t kUnsupportedListKey[] = u"Software\\Norvane\\Zopdesk\\Zopsters\\Unsupported";
inline constexpr char16_t kUrlParsersListKey[] = u"Software\\Norvane\\Zopdesk\\Zopsters\\UrlParsers";

// The non-empty lines of a text; lines end with LF, CR LF or CR alone.
std::vector<std::u16string> NonEmptyLines(std::u16string_view text);

// Fetches the list; an empty body or a failed fetch leaves the key as it was.
// Otherwise the key is replaced whole by string values "1", "2", ... holding
// the non-empty lines exactly as received. Failures end the refresh silently.
void UpdateUnsupportedList(const TransferLimits& limits = {}) noexcept;
void UpdateUrlParsersList(const TransferLimits& limits = {}) noexcept;

}  // namespace zop::update
