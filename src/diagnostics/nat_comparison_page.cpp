/*
 * Turns the installed HTML page into one that carries a user's result code. html reads the file
 * and checks that it is UTF-8, then hands the text to fill, which works on strings alone. Both
 * give nullopt rather than a page whose marker was not filled.
 */
#include "diagnostics/nat_comparison_page.h"

#include <glib.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/unicode.h"

namespace vexa::diagnostics {

std::optional<std::string> NATComparisonPage::fill(std::string page, const std::optional<std::string>& code,
                                                   std::string_view language) {
    const auto at = page.find(marker);
    if (at == std::string::npos) return std::nullopt;
    // User-perceived characters: a letter with its combining marks, or a flag, counts once toward the 32
    // and is then dropped as a whole.
    std::string cleaned;
    if (code)
        for (const auto character : firstCharacters(*code, longestCode)) {
            const char c = character.front();
            // The size test comes first because "A" with a combining mark also starts with the
            // byte 'A'. No kept character can end the quoted attribute.
            if (character.size() == 1 && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                cleaned += c;
        }
    const std::string filled = "data-initial=\"" + cleaned + "\" data-language=\"" +
                               std::string(language == "ja" ? "ja" : "en") + "\"";
    page.replace(at, marker.size(), filled);
    return page;
}

std::optional<std::string> NATComparisonPage::html(const std::optional<std::string>& code, std::string_view language,
                                                   const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto page = text.str();
    // An empty file passes this check, and fill then finds no marker in it.
    if (!g_utf8_validate(page.data(), static_cast<gssize>(page.size()), nullptr)) return std::nullopt;
    return fill(std::move(page), code, language);
}

std::filesystem::path NATComparisonPage::defaultFile() { return resourceDirectory() / "nat" / "nat-check.html"; }

}  // namespace vexa::diagnostics
