// The replay checks of a signed update document: its optional "Serial" and
// "Expires" elements against the highest serial accepted before and the
// current time.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_document.h"

namespace zop::update {

// A serial: decimal digits only (blanks around allowed), fitting 64 bits.
std::optional<uint64_t> ParseSerial(std::u16string_view text);

// An ISO 8601 UTC time "YYYY-MM-DDTHH:MM:SSZ" (blanks around allowed) as
// seconds since 1970; nothing for any other form or an impossible date.
std::optional<int64_t> ParseUtcTime(std::u16string_view text);

// Why a signed document is refused; empty when it may be used.
// bSerialToStore receives the serial to remember once the document is used.
std::u16string ReplayRefusal(const ZopstersUpdate& document, std::optional<uint64_t> lastSerial, int64_t now,
                             std::optional<uint64_t>& serialToStore);

}  // namespace zop::update
