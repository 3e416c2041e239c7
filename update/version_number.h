// Zopster and tools versions as the update run compares them: one number per
// version text, not a part-by-part comparison.
#pragma once

#include <optional>
#include <string_view>

namespace zop::update {

// Every "." removed, the rest read as a number (surrounding white space, a
// sign, "," group separators and an exponent allowed), then divided by 10000
// when it is at least 10000 and by 1000 otherwise: 1.0.1.3 gives 1.013 and
// 10.0.5.1 gives 1.0051. Nothing when the text does not read as a finite
// number (an empty text, letters).
std::optional<double> VersionToDouble(std::u16string_view version);

}  // namespace zop::update
