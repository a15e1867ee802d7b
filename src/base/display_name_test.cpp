#include "base/display_name.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(SanitizedDisplayName, CleansTrimsAndCutsWholeCharacters) {
    const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up, medium skin tone: 8 bytes
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18 bytes
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\x01\x02\t\n", std::nullopt},
        {"\xE2\x80\x8B", std::nullopt},  // zero-width space only
        {"  Anna's laptop \n", "Anna's laptop"},
        {"Work\tStation", "WorkStation"},
        {"Line\nBreak", "LineBreak"},
        {"Para\xE2\x80\xA9graph", "Paragraph"},
        {std::string(100, 'a'), std::string(96, 'a')},
        {repeat("\xE6\x97\xA5", 40), repeat("\xE6\x97\xA5", 32)},
        // The 96-byte boundary falls inside a multi-byte character: that character is left out.
        {std::string(95, 'a') + "\xC3\xA9" + "b", std::string(95, 'a')},
        // ...and inside a composed emoji: the twelfth thumb's first scalar would fit, its skin tone not.
        {"a" + repeat(thumb, 12), "a" + repeat(thumb, 11)},
        // e + combining acute is one character of 3 bytes; it is kept or left out whole.
        {std::string(94, 'a') + "e\xCC\x81", std::string(94, 'a')},
        {std::string(93, 'a') + "e\xCC\x81", std::string(93, 'a') + "e\xCC\x81"},
        // A cut after a blank leaves no trailing blank.
        {std::string(95, 'a') + " more text", std::string(95, 'a')},
        // Removing the joiners splits the family into its members.
        {family, "\xF0\x9F\x91\xA8\xF0\x9F\x91\xA9\xF0\x9F\x91\xA7"},
        {"Right\xE2\x80\x8Fto\xE2\x80\xAEleft", "Righttoleft"},
        {"\xC2\xA0\xE3\x80\x80wide\xE3\x80\x80", "wide"},  // no-break and ideographic spaces
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizedDisplayName(c.input), c.expected) << c.input;
}

TEST(DeviceDisplayName, FallsBackToMacWithoutAUsableHostName) {
    EXPECT_EQ(deviceDisplayName([] { return std::optional<std::string>("  Studio\t"); }), "Studio");
    EXPECT_EQ(deviceDisplayName([] { return std::optional<std::string>(); }), "Mac");
    EXPECT_EQ(deviceDisplayName([] { return std::optional<std::string>("\n\t "); }), "Mac");
    EXPECT_FALSE(deviceDisplayName().empty());
}

}  // namespace
}  // namespace vexa
