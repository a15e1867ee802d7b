/*
 * Checks the page filling on a one-element sample and then on the page from the source tree. The
 * sample page and filled() share their layout, so a comparison of whole strings also shows that
 * nothing outside the marker changed.
 */
#include "diagnostics/nat_comparison_page.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/build_tree.h"

namespace vexa::diagnostics {
namespace {

const std::string page = "<p id=\"code\" data-initial=\"\" data-language=\"\"></p>";

std::string filled(const std::string& code, const std::string& language) {
    return "<p id=\"code\" data-initial=\"" + code + "\" data-language=\"" + language + "\"></p>";
}

TEST(NATComparisonPage, WritesTheCleanedCodeAndLanguage) {
    // 40 characters that all pass the filter, so only the cut shortens them: 26 letters and the
    // digits 0 to 5 make up the 32.
    const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-ABC";
    struct Case {
        const char* name;
        std::optional<std::string> code;
        std::string language;
        std::string written;
        // Only an exact "ja" gives "ja"; "ja-JP" and "JA" fall back to "en".
        std::string language_written;
    } cases[] = {
        {"a result code", "V1-APDM-APDF-46-UPNW", "en", "V1-APDM-APDF-46-UPNW", "en"},
        {"cut to 32 before the filter", forty, "en", forty.substr(0, 32), "en"},
        {"blanks count toward the 32", std::string(30, ' ') + "ABCDEFGHIJ", "en", "AB", "en"},
        {"lower case and punctuation dropped", "v1-eim_EIF 4.X!", "en", "1-EIF4X", "en"},
        {"a non-ASCII character counts once", std::string(31, 'A') + "\xc3\xa9" + "B", "en", std::string(31, 'A'), "en"},
        {"a letter with a combining mark is one character, dropped whole", "A\xcc\x81" + std::string(31, 'B') + "C",
         "en", std::string(31, 'B'), "en"},
        {"a flag is one character", "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5" + std::string(31, 'B') + "C", "en",
         std::string(31, 'B'), "en"},
        {"a lone CR LF is one character", "\r\n" + std::string(31, 'B') + "C", "en", std::string(31, 'B'), "en"},
        {"no code", std::nullopt, "ja", "", "ja"},
        {"a regional variant", "V1-X-X-0-X", "ja-JP", "V1-X-X-0-X", "en"},
        {"upper case", "V1-X-X-0-X", "JA", "V1-X-X-0-X", "en"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NATComparisonPage::fill(page, c.code, c.language), filled(c.written, c.language_written)) << c.name;
}

TEST(NATComparisonPage, OnlyTheFirstMarkerIsFilledAndNoneMeansNoPage) {
    // The second copy of the page keeps its empty marker.
    EXPECT_EQ(NATComparisonPage::fill(page + page, "V1", "en"), filled("V1", "en") + page);
    EXPECT_EQ(NATComparisonPage::fill("<p data-initial=\"\"></p>", "V1", "en"), std::nullopt);
    // HTML ignores case in attribute names, but the marker search does not.
    EXPECT_EQ(NATComparisonPage::fill("<p DATA-INITIAL=\"\" data-language=\"\"></p>", "V1", "en"), std::nullopt);
}

TEST(NATComparisonPage, TheInstalledPageCarriesTheMarkerOnce) {
    // A change to the page that reorders these attributes, or alters the spacing between them,
    // breaks the marker and fails here.
    const auto file = std::filesystem::path(testing::sourceDir()) / "resources" / "nat" / "nat-check.html";
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto first = text.find(NATComparisonPage::marker);
    ASSERT_NE(first, std::string::npos);
    // The search goes on one byte after the first hit, so a second marker anywhere later would be
    // found.
    EXPECT_EQ(text.find(NATComparisonPage::marker, first + 1), std::string::npos);
    const auto html = NATComparisonPage::html("V1-EIM-EIF-4-X", "en", file);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("data-initial=\"V1-EIM-EIF-4-X\" data-language=\"en\""), std::string::npos);
    // The directory exists and only the file is absent, so this reaches the failed open in html.
    EXPECT_FALSE(NATComparisonPage::html("V1", "en", file.parent_path() / "missing.html"));
}

}  // namespace
}  // namespace vexa::diagnostics
