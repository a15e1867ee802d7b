#pragma once
// The comparison page's text: our static page (share/vexa/nat/nat-check.html) with the user's result
// code and the display language written into the one element that carries the marker. The page reads
// both from there; nothing else of it changes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::diagnostics {

struct NATComparisonPage {
    static constexpr std::string_view marker = "data-initial=\"\" data-language=\"\"";
    static constexpr std::size_t longestCode = 32;

    // The first marker filled in with the code's first 32 characters, only "A"-"Z", "0"-"9" and "-"
    // kept, and "ja" or "en"; none when the page has no marker.
    static std::optional<std::string> fill(std::string page, const std::optional<std::string>& code,
                                           std::string_view language);
    // The installed page filled in; none when it is missing, unreadable, not UTF-8 or without the marker.
    static std::optional<std::string> html(const std::optional<std::string>& code, std::string_view language,
                                           const std::filesystem::path& file = defaultFile());
    static std::filesystem::path defaultFile();
};

}  // namespace vexa::diagnostics
