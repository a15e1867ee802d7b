/*
 * Pins the window bars' rules at their limits, mostly through tables of inputs and exact results
 * run in a loop. Values come in pairs on either side of a threshold, so a changed constant or a
 * swapped < and <= shows up as a failing row. The swipe tracker is the one stateful subject, and
 * its test reuses a single tracker to show that nothing carries over between gestures.
 */
#include "browser/window_layout.h"

#include <gtest/gtest.h>

namespace vexa::browser {
namespace {

TEST(BrowserSwipeRule, NeedsThirtySixAcrossAndMoreThanOnePointFourTimesTheDrift) {
    struct Case {
        double x, y;
        std::optional<int> step;
    };
    // The ratio decides at 36 across: 1.4 * 25 = 35 passes, 1.4 * 26 = 36.4 does not. At 200 the
    // same line falls between 142 (198.8) and 143 (200.2). The row with y = -25 shows that the
    // drift's sign is ignored.
    const Case cases[] = {
        {-36, 25, 1},  {-35, 0, std::nullopt}, {-36, 26, std::nullopt}, {40, 10, -1},
        {36, -25, -1}, {0, 0, std::nullopt},   {-200, 142, 1},          {-200, 143, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(swipeStep(c.x, c.y), c.step);
    }
}

TEST(BrowserSwipeRule, TheTrackerCountsOnlyAGestureBegunOverTheAddressWithoutASheet) {
    BrowserSwipeTracker tracker;
    // Content scrolls the other way from the fingers: fingers moving left deliver positive deltas.
    tracker.begin(true, false);
    // Neither scroll reaches 36 alone; together they give (-40, -10), a leftward swipe.
    tracker.scroll(20, 5);
    tracker.scroll(20, 5);
    EXPECT_EQ(tracker.end(), std::optional<int>(1));
    EXPECT_FALSE(tracker.tracking());

    tracker.begin(false, false);
    // 80 across would be a swipe if it were tracked, so the none below comes from begin having
    // refused the gesture.
    tracker.scroll(-80, 0);
    EXPECT_EQ(tracker.end(), std::nullopt);
    tracker.begin(true, true);
    tracker.scroll(-80, 0);
    EXPECT_EQ(tracker.end(), std::nullopt);

    tracker.begin(true, false);
    tracker.scroll(-80, 0);
    tracker.cancel();
    EXPECT_EQ(tracker.end(), std::nullopt);
}

TEST(BrowserToolbarGeometry, TheAddressFieldKeepsClearOfTheButtons) {
    struct Case {
        double width, field, centre;
    };
    // The field has width - 120 to fill, so 120 and less leave 0 and the centre rests at 74. At
    // 640 it is capped at 510, and 255 + 74 = 329 still beats the middle, 320; at 700 the middle,
    // 350, wins.
    const Case cases[] = {{300, 180, 164}, {119, 0, 74}, {120, 0, 74}, {60, 0, 74}, {1200, 510, 600}, {700, 510, 350},
                          {640, 510, 329}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        auto frame = addressFieldFrame(c.width);
        EXPECT_DOUBLE_EQ(frame.width, c.field);
        EXPECT_DOUBLE_EQ(frame.centerX, c.centre);
    }
}

TEST(BrowserTabStripGeometry, TabsShareTheWidthBetween126And214) {
    EXPECT_DOUBLE_EQ(tabWidth(900, 1), 214);
    // An equal share would be 75, below the minimum; six tabs get 150 each, within the limits.
    EXPECT_DOUBLE_EQ(tabWidth(900, 12), 126);
    EXPECT_DOUBLE_EQ(tabWidth(900, 6), 150);
    EXPECT_DOUBLE_EQ(tabWidth(900, 0), 214);
}

TEST(BrowserTabStripGeometry, ADropPlacesTheTabByTheSlotHalfUnderThePointer) {
    const double w = 100, h = 34;
    struct Case {
        double x, y;
        std::optional<std::ptrdiff_t> offset;
    };
    // Slot middles are at 50, 150 and 250. 999 is clamped to the last slot and lies past its
    // middle, giving 3, the end. Vertically -12 and 34 + 12 = 46 still count, and one further
    // either way does not.
    const Case cases[] = {
        {10, 17, 0},   {49, 17, 0},  {51, 17, 1},  {149, 17, 1},  {151, 17, 2}, {999, 17, 3}, {-50, 17, 0},
        {51, -12, 1},  {51, 46, 1},  {51, -13, std::nullopt}, {51, 47, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(dragInsertion(3, w, h, c.x, c.y), c.offset);
    }
    EXPECT_EQ(dragInsertion(0, w, h, 10, 10), std::nullopt);
}

TEST(BrowserTabStripGeometry, TheDisplayOrderMovesOnlyTheDraggedTab) {
    const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random();
    const std::vector<Uuid> tabs{a, b, c};
    // 260 is past the last middle, so the offset is 3, reduced to 2 because a leaves index 0.
    EXPECT_EQ(dragDisplayOrder(tabs, a, 100, 34, 260, 10), (std::vector<Uuid>{b, c, a}));
    // The offset, 0, lies before c, so removing c does not shift it.
    EXPECT_EQ(dragDisplayOrder(tabs, c, 100, 34, 10, 10), (std::vector<Uuid>{c, a, b}));
    EXPECT_EQ(dragDisplayOrder(tabs, a, 100, 34, 140, 10), tabs);  // over its own and the next slot's left half
    EXPECT_EQ(dragDisplayOrder(tabs, a, 100, 34, 260, -13), tabs);
    // An id that is not in the strip is not inserted: the order comes back as it was.
    EXPECT_EQ(dragDisplayOrder(tabs, Uuid::random(), 100, 34, 260, 10), tabs);
}

TEST(BrowserTabStripGeometry, TheDragPreviewStaysOverTheStrip) {
    EXPECT_DOUBLE_EQ(dragPreviewCenterX(-300, 0, 126, 3, 4), 63 - 2);
    // The last tab's centre, 315, less half the spacing.
    EXPECT_DOUBLE_EQ(dragPreviewCenterX(5000, 0, 126, 3, 4), 3 * 126 - 63 - 2);
    // 200 - 10 = 190 lies between 63 and 315, so only the 2 comes off.
    EXPECT_DOUBLE_EQ(dragPreviewCenterX(200, 10, 126, 3, 4), 188);
}

TEST(BrowserWindowMenu, RowsAndHeightFollowTheAddressAndThePageOrigin) {
    using Row = BrowserMenuRow;
    struct Case {
        const char* name;
        std::optional<std::string> url;
        bool origin;
        std::vector<Row> rows;
        double height;
    };
    // Each optional row adds 44: 194 + 2 * 44 = 282, and with ports 326. The address with a user
    // name gets neither find nor copyAddress, although it is http.
    const Case cases[] = {
        {"no address", std::nullopt, false, {Row::bookmarks, Row::settings, Row::divider, Row::back}, 194},
        {"shareable", "https://docs.example/", false,
         {Row::bookmarks, Row::find, Row::copyAddress, Row::settings, Row::divider, Row::back}, 282},
        {"page origin", "http://localhost:3000/", true,
         {Row::bookmarks, Row::find, Row::copyAddress, Row::ports, Row::settings, Row::divider, Row::back}, 326},
        {"user name", "http://me@localhost:3000/", false, {Row::bookmarks, Row::settings, Row::divider, Row::back},
         194},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto content = browserMenuContent(c.url, c.origin);
        EXPECT_EQ(content.rows, c.rows);
        EXPECT_DOUBLE_EQ(content.height, c.height);
    }
}

TEST(BrowserTabTexts, TheTitleIsTheTabsOwnEvenEmptyThenTheHost) {
    // An empty string is a present title, so the host is not consulted; only nullopt falls through
    // to it.
    EXPECT_EQ(tabDisplayTitle(std::string(), "http://localhost:3000/"), std::optional<std::string>(""));
    EXPECT_EQ(tabDisplayTitle("Docs", "http://localhost:3000/"), std::optional<std::string>("Docs"));
    EXPECT_EQ(tabDisplayTitle(std::nullopt, "http://services:3000/"), std::optional<std::string>("services"));
    EXPECT_EQ(tabDisplayTitle(std::nullopt, std::nullopt), std::nullopt);
}

TEST(BrowserTabTexts, TheSecurityLineNamesLocalNotSecureAndSecurePages) {
    EXPECT_EQ(securityLineKey(BrowserAddress::display("http://localhost:3000/", false)),
              std::optional<std::string>("browser.address.local"));
    EXPECT_EQ(securityLineKey(BrowserAddress::display("http://services/", false)),
              std::optional<std::string>("browser.address.not.secure"));
    // For https the line depends on the securePage argument: false gives none, true the secure
    // key.
    EXPECT_EQ(securityLineKey(BrowserAddress::display("https://services/", false)), std::nullopt);
    EXPECT_EQ(securityLineKey(BrowserAddress::display("https://services/", true)),
              std::optional<std::string>("browser.address.secure"));
    // securePage does not bring up a line for an ftp address.
    EXPECT_EQ(securityLineKey(BrowserAddress::display("ftp://services/", true)), std::nullopt);
    EXPECT_EQ(addressSummary(std::nullopt, false), "");
    EXPECT_EQ(addressSummary("https://services/", false), "https://services/");
}

}  // namespace
}  // namespace vexa::browser
