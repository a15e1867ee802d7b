/*
 * Checks the layout helpers and the QR codec, largely with tables of inputs and expected results
 * whose failing case is named in the message. The layout tests chain functions where the views'
 * values depend on each other, as with the QR side and the sheet width. The codec tests send a
 * text through matrix, gray picture and decoder, so the three are checked against each other. The
 * spoken countdown texts are compared with English literals, so these tests need the localized
 * strings to resolve to English.
 */
#include "pairing/views/pairing_layout.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "pairing/views/qr_codec.h"

namespace vexa::pairing::views {
namespace {

// A run of mixed separators such as " -- " counts as one cut, and separators at either end add
// nothing. A code of white space alone gives the same empty result as an empty code.
TEST(CodeGroups, SplitAtHyphensAndWhiteSpaceWithoutEmptyGroups) {
    struct Case {
        const char* code;
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {"ABCD-EFGH-IJKL", {"ABCD", "EFGH", "IJKL"}},
        {"AB12 -- CD34\nEF56\t\tGH78", {"AB12", "CD34", "EF56", "GH78"}},
        {"--AB-CD--", {"AB", "CD"}},
        {" \n ", {}},
        {"", {}},
        {"ONEGROUP", {"ONEGROUP"}},
        {"A--B", {"A", "B"}},
    };
    for (const auto& c : cases) EXPECT_EQ(codeGroups(c.code), c.groups) << c.code;
}

TEST(CodeGroups, RowsOfThreeTwoAndOne) {
    const std::vector<std::string> seven{"1", "2", "3", "4", "5", "6", "7"};
    struct Case {
        std::size_t perRow;
        std::vector<std::size_t> sizes;
    };
    // Seven is not a multiple of 3 or 2, so both cases end in a short row; one per row gives seven
    // full ones.
    const Case cases[] = {{3, {3, 3, 1}}, {2, {2, 2, 2, 1}}, {1, {1, 1, 1, 1, 1, 1, 1}}};
    for (const auto& c : cases) {
        auto rows = codeRows(seven, c.perRow);
        std::vector<std::size_t> sizes;
        // The sizes alone would not notice groups swapped or repeated, so the rows are also joined
        // again and compared with the input.
        std::vector<std::string> flat;
        for (auto& row : rows) {
            sizes.push_back(row.size());
            flat.insert(flat.end(), row.begin(), row.end());
        }
        EXPECT_EQ(sizes, c.sizes) << c.perRow;
        EXPECT_EQ(flat, seven) << "order kept, " << c.perRow;
    }
    EXPECT_TRUE(codeRows({}, 3).empty());
}

TEST(RegistrationSheet, QRSideAndSheetWidthForTheScreen) {
    struct Case {
        std::optional<VisibleFrame> frame;
        double side;
        double width;  // of a QR page showing its invitation
    };
    // 600 x 500 leaves 300 by width and 305 by height, and the smaller one wins. 400 x 300 leaves
    // 100 and 105, which the minimum lifts to 160. Each expected width is the side plus 260.
    const Case cases[] = {
        {VisibleFrame{1440, 900}, 448, 708},
        {VisibleFrame{600, 500}, 300, 560},
        {VisibleFrame{400, 300}, 160, 420},
        {std::nullopt, 448, 708},
    };
    for (const auto& c : cases) {
        const double side = qrSide(c.frame);
        EXPECT_EQ(side, c.side);
        // The flags left out keep their default of false, which is the state where the width
        // follows the QR side.
        SheetWidthInput input{SheetMethod::qr, side, true};
        EXPECT_EQ(sheetWidth(input), c.width);
    }
}

TEST(RegistrationSheet, SheetWidthByMethodAndState) {
    struct Case {
        const char* name;
        SheetWidthInput input;
        double width;
    };
    // The inputs are filled by position, so a change in the field order of SheetWidthInput changes
    // what these rows mean. From "qr complete" on, each row sets one more flag than "qr shown", so
    // each condition is tested by itself. The side of 300 keeps the two results apart: 560 against
    // 508.
    const Case cases[] = {
        {"method page", {SheetMethod::none, 300, true}, 400},
        {"code", {SheetMethod::code, 300, true}, 508},
        {"qr shown", {SheetMethod::qr, 300, true}, 560},
        {"qr not yet made", {SheetMethod::qr, 300, false}, 508},
        {"qr complete", {SheetMethod::qr, 300, true, true}, 508},
        {"qr comparing", {SheetMethod::qr, 300, true, false, true}, 508},
        {"qr busy", {SheetMethod::qr, 300, true, false, false, true}, 508},
        {"qr failed", {SheetMethod::qr, 300, true, false, false, false, true}, 508},
    };
    for (const auto& c : cases) EXPECT_EQ(sheetWidth(c.input), c.width) << c.name;
}

TEST(RegistrationSheet, NewlyRegisteredDevice) {
    struct Case {
        const char* name;
        std::set<std::string> known;
        std::vector<std::string> current;
        std::optional<std::string> peer;
        std::optional<std::string> expected;
    };
    // The first row shows that a single new device beats the peer. The last two show the peer
    // settling a tie only when it is itself among the new ones, although "a" is paired in the last
    // row too.
    const Case cases[] = {
        {"one new, peer elsewhere", {"a"}, {"a", "b"}, "a", "b"},
        {"one new, no peer", {}, {"b"}, std::nullopt, "b"},
        {"none new, peer paired", {"a", "b"}, {"a", "b"}, "b", "b"},
        {"none new, peer unpaired", {"a"}, {"a"}, "z", std::nullopt},
        {"none new, no peer", {"a"}, {"a"}, std::nullopt, std::nullopt},
        {"two new, peer among them", {}, {"b", "c"}, "c", "c"},
        {"two new, peer not among them", {"a"}, {"a", "b", "c"}, "a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(newlyRegistered(c.known, c.current, c.peer), c.expected) << c.name;
}

TEST(RegistrationSheet, AddedDeviceName) {
    // Longer than eight characters, so the cut in the generated name shows.
    const std::string fingerprint = "C84BDF1F3A3E1C80AB";
    const std::vector<std::pair<std::string, std::string>> listed = {{"OTHER", "Desk"}, {fingerprint, "Studio"}};
    struct Case {
        const char* name;
        std::optional<std::string> custom;
        std::vector<std::pair<std::string, std::string>> listed;
        std::string expected;
    };
    // The last expected name is built with the same format key, so the test checks the eight
    // characters passed in and not the wording.
    const Case cases[] = {
        {"custom name first", "Attic", listed, "Attic"},
        {"its listed entry", std::nullopt, listed, "Studio"},
        {"neither", std::nullopt, {{"OTHER", "Desk"}}, localizedFormat("device.generated.name", {"C84BDF1F"})},
    };
    for (const auto& c : cases) EXPECT_EQ(registeredDeviceName(fingerprint, c.custom, c.listed), c.expected) << c.name;
}

TEST(PairingReset, FailuresStandApartByAnEmptyLine) {
    struct Case {
        std::vector<std::string> failures;
        const char* text;
    };
    // The separator stands between texts only: one failure has none after it, and no failures give
    // an empty text.
    const Case cases[] = {
        {{}, ""},
        {{"first failed"}, "first failed"},
        {{"first failed", "second failed"}, "first failed\n\nsecond failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinedFailures(c.failures), c.text);
}

TEST(Countdown, WholeSecondsRoundedUpWithWarningFromFiftyNine) {
    struct Case {
        double left;
        const char* text;
        bool warning;
        const char* spoken;
    };
    // The rows around a minute fix the order of rounding and warning: 59.5 rounds up to 60 and
    // does not warn, 59 does. Minutes are not carried into hours, so 7507 seconds read 125:07.
    const Case cases[] = {
        {300, "5:00", false, "5 minutes"},
        {299.2, "5:00", false, "5 minutes"},
        {121, "2:01", false, "2 minutes 1 second"},
        {61, "1:01", false, "1 minute 1 second"},
        {62, "1:02", false, "1 minute 2 seconds"},
        {60, "1:00", false, "1 minute"},
        {59.5, "1:00", false, "1 minute"},
        {59, "0:59", true, "59 seconds"},
        {0.1, "0:01", true, "1 second"},
        {0, "0:00", true, "0 seconds"},
        {-12, "0:00", true, "0 seconds"},
        {2 * 3600 + 5 * 60 + 7, "125:07", false, "125 minutes 7 seconds"},
    };
    for (const auto& c : cases) {
        auto shown = countdownText(c.left);
        EXPECT_EQ(shown.text, c.text) << c.left;
        EXPECT_EQ(shown.warning, c.warning) << c.left;
        EXPECT_EQ(shown.spoken, c.spoken) << c.left;
    }
}

TEST(QRCodec, RenderedCodesDecodeBackAtEveryWholeFactor) {
    // One short text and one of 1706 characters, so that both a small and a large symbol are
    // tried.
    const std::string texts[] = {"VXXR1.short", std::string(1700, 'A') + "-_tail"};
    for (const auto& text : texts) {
        auto matrix = qrMatrix(text);
        // ASSERT leaves the test at once, because the matrix is dereferenced below.
        ASSERT_TRUE(matrix);
        // Level M with a quiet zone of four modules on every side.
        for (int i = 0; i < matrix->side; ++i) {
            // Indices 0 and 3 are the outermost and innermost lines of the quiet zone, so a zone
            // narrower than four modules would fail at 3.
            EXPECT_FALSE(matrix->at(i, 0));
            EXPECT_FALSE(matrix->at(i, 3));
            EXPECT_FALSE(matrix->at(0, i));
        }
        for (int factor : {2, 3, 5}) {
            auto gray = renderGray(*matrix, factor);
            const int side = matrix->side * factor;
            // The rows have no padding, so the stride equals the side. An unreadable picture, a
            // missing code and a second code would each fail this comparison.
            EXPECT_EQ(decodeQRCodes(gray.data(), side, side, side), std::vector<std::string>{text}) << factor;
        }
    }
    // 8000 characters are more than the largest QR code holds in any mode, so there is no matrix.
    EXPECT_FALSE(qrMatrix(std::string(8000, 'x')));
}

// A picture without a code is read (no texts); one that cannot be analysed is none, which the camera counts.
TEST(QRCodec, APictureThatCannotBeAnalysedIsToldFromOneWithoutACode) {
    // The 4096 bytes cover every row of the table that passes these pixels with a size.
    const std::vector<std::uint8_t> blank(64 * 64, 255);
    struct Case {
        const char* name;
        const std::uint8_t* pixels;
        int width, height, stride;
        bool readable;
    };
    // A stride above the width is ordinary row padding and stays readable; a stride of 48 for 64
    // pixels would make rows overlap and is refused.
    const Case cases[] = {
        {"blank", blank.data(), 64, 64, 64, true},
        {"wider rows than the picture", blank.data(), 32, 64, 64, true},
        {"no pixels", nullptr, 64, 64, 64, false},
        {"no size", blank.data(), 0, 0, 0, false},
        {"rows shorter than the width", blank.data(), 64, 32, 48, false},
    };
    for (const auto& c : cases) {
        const auto codes = decodeQRCodes(c.pixels, c.width, c.height, c.stride);
        EXPECT_EQ(codes.has_value(), c.readable) << c.name;
        // Readable but without a code means a present, empty list.
        if (codes) {
            EXPECT_TRUE(codes->empty()) << c.name;
        }
    }
}

TEST(QRCodec, WholePixelFactor) {
    struct Case {
        int pixels;
        double scale, side;
        int factor;
    };
    // The factor is side times scale over pixels, rounded down: 436 / 45 gives 9, and at scale 2,
    // 872 / 45 gives 19. A side smaller than the pixels gives 0, and so do zero pixels instead of
    // a division by zero.
    const Case cases[] = {{45, 1, 436, 9}, {45, 2, 436, 19}, {45, 1, 44, 0}, {100, 1, 100, 1}, {0, 1, 100, 0}};
    for (const auto& c : cases) EXPECT_EQ(qrPixelFactor(c.pixels, c.scale, c.side), c.factor) << c.pixels;
}

}  // namespace
}  // namespace vexa::pairing::views
