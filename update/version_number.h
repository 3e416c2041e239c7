// Zopster and tools versions as the update run compares them: dotted
// numbers ("1.0.1.3"), compared part by part as numbers.
#pragma once

#include <optional>
#include <string_view>

namespace zop::update {

// Less than zero, zero or greater than zero as version a is lower than, equal
// to or higher than version b. Parts are compared from the left as unsigned
// decimal numbers of any length (leading zeros do not count), and missing
// parts count as 0, so 1.0.0.10 is higher than 1.0.0.9, 10.0.5.1 higher than
// 1.0.1.3 and 1.2 equal to 1.2.0.0. Blanks around the whole text are ignored.
// Nothing when either text is not such a version (empty, an empty part,
// letters, a sign).
std::optional<int> CompareVersions(std::u16string_view a, std::u16string_view b);

// The same check on one text.
bool IsVersionText(std::u16string_view version);

}  // namespace zop::update
