#pragma once
// Small text helpers of the router and candidate codecs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::diagnostics {

// Fields split at blanks and horizontal tabs; runs of separators give no empty fields.
std::vector<std::string_view> blankSeparatedFields(std::string_view line);
std::string asciiLower(std::string_view text);
// A decimal integer with an optional leading sign ('+' always, '-' only when `negative` is allowed) and
// nothing else.
std::optional<long long> parseDecimal(std::string_view text, bool negative);
// The address as dotted decimal text.
std::string dottedIPv4(const std::uint8_t* bytes);

}  // namespace vexa::diagnostics
