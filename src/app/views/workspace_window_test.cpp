// Frame restore and the home page's arrangement, without a display.
#include <gtest/gtest.h>

#include "app/views/main_window.h"
#include "app/views/workspace_window.h"

namespace vexa::app::views {
namespace {

using platform::monitors::Monitor;

// The monitors are passed in as plain data, so decideFrame can be checked without a display. The
// last field of the expected decision is true where the preferred 980 by 620 is used and false
// where a saved frame is restored, even one that had to be limited.
TEST(WorkspaceWindowFrame, restoreDecisions) {
    const WindowFrame screen{0, 0, 1600, 1000};
    // The first rectangle is the whole monitor, the second the part a window may use. Here they
    // are equal, so positions follow from the screen size alone.
    const std::vector<Monitor> one{{screen, screen}};
    struct Case {
        const char* name;
        std::optional<WindowFrame> current, legacy;
        std::vector<Monitor> monitors;
        FrameDecision expected;
    };
    // Centring halves the space left over: (1600 - 980) / 2 = 310 and (1000 - 620) / 2 = 190. On
    // the 1601 by 1001 screen the halves are 310.5 and 190.5, which must become 311 and 191. A
    // legacy frame of 540 by 380 resets, but 540 by 700 and 700 by 500 are kept.
    const Case cases[] = {
        {"nothing saved: preferred size, centred",
         std::nullopt,
         std::nullopt,
         one,
         {980, 620, std::pair{310, 190}, true}},
        {"nothing saved, no screen known", std::nullopt, std::nullopt, {}, {980, 620, std::nullopt, true}},
        {"a legacy frame at the old minimum resets",
         std::nullopt,
         WindowFrame{100, 80, 540, 380},
         one,
         {980, 620, std::pair{310, 190}, true}},
        {"the same frame under .v2 is kept",
         WindowFrame{100, 80, 540, 380},
         std::nullopt,
         one,
         {540, 380, std::pair{100, 80}, false}},
        {"a .v2 frame wins over a legacy one",
         WindowFrame{10, 20, 1200, 700},
         WindowFrame{100, 80, 540, 380},
         one,
         {1200, 700, std::pair{10, 20}, false}},
        {"a larger legacy frame is kept",
         std::nullopt,
         WindowFrame{50, 60, 1000, 700},
         one,
         {1000, 700, std::pair{50, 60}, false}},
        {"a legacy frame small in one side only is kept",
         std::nullopt,
         WindowFrame{50, 60, 540, 700},
         one,
         {540, 700, std::pair{50, 60}, false}},
        {"a small legacy frame above the minimum is kept",
         std::nullopt,
         WindowFrame{5, 6, 700, 500},
         one,
         {700, 500, std::pair{5, 6}, false}},
        {"a frame larger than the screen is limited",
         WindowFrame{0, 0, 3000, 2000},
         std::nullopt,
         one,
         {1600, 1000, std::pair{0, 0}, false}},
        {"centring rounds halves away from zero",
         std::nullopt,
         std::nullopt,
         {{{0, 0, 1601, 1001}, {0, 0, 1601, 1001}}},
         {980, 620, std::pair{311, 191}, true}},
    };
    // The fallback is the first monitor, or none when the list is empty; the check comes first
    // because an empty vector has no element 0 to read.
    for (const auto& c : cases)
        EXPECT_EQ(decideFrame(c.current, c.legacy, c.monitors,
                              c.monitors.empty() ? std::nullopt : std::optional(c.monitors[0])),
                  c.expected)
            << c.name;
}

// A panel along the top of the left monitor; the pointer on `fallback`.
TEST(WorkspaceWindowFrame, aRestoredFrameStaysOnItsOwnMonitorOrOpensOnOneThatExists) {
    // The two monitors share the edge x = 1600, and the right one ends at x = 2880. The panel
    // leaves the left one 1170 usable rows from y = 30.
    const Monitor left{{0, 0, 1600, 1200}, {0, 30, 1600, 1170}}, right{{1600, 0, 1280, 720}, {1600, 0, 1280, 720}};
    const std::vector<Monitor> monitors{left, right};
    // Where the saved frame still lies on a monitor, `fallback` is the other one, so a decision
    // that used it by mistake would show.
    struct Case {
        const char* name;
        std::optional<WindowFrame> current, legacy;
        Monitor fallback;
        FrameDecision expected;
    };
    // A 900 wide frame at 2500 would end at 3400, so it moves to 2880 - 900 = 1980. Centring uses
    // the usable area: on the left monitor x = (1600 - 900) / 2 = 350 and y = 30 + (1170 - 600) /
    // 2 = 315; on the right one x = 1600 + (1280 - 980) / 2 = 1750 and y = (720 - 620) / 2 = 50.
    const Case cases[] = {
        {"saved on the right monitor: kept there",
         WindowFrame{1700, 100, 900, 600},
         std::nullopt,
         left,
         {900, 600, std::pair{1700, 100}, false}},
        {"past the right monitor's edge: moved back onto it",
         WindowFrame{2500, 100, 900, 600},
         std::nullopt,
         left,
         {900, 600, std::pair{1980, 100}, false}},
        {"larger than the right monitor: limited to it",
         WindowFrame{1700, 0, 1600, 1000},
         std::nullopt,
         left,
         {1280, 720, std::pair{1600, 0}, false}},
        {"under the left monitor's panel: moved below it",
         WindowFrame{100, 0, 900, 600},
         std::nullopt,
         right,
         {900, 600, std::pair{100, 30}, false}},
        {"saved on a monitor that is gone: centred on the pointer's",
         WindowFrame{3000, 100, 900, 600},
         std::nullopt,
         left,
         {900, 600, std::pair{350, 315}, false}},
        {"nothing saved: centred on the pointer's",
         std::nullopt,
         std::nullopt,
         right,
         {980, 620, std::pair{1750, 50}, true}},
        {"a legacy frame that resets: centred on its own monitor",
         std::nullopt,
         WindowFrame{1700, 100, 540, 380},
         left,
         {980, 620, std::pair{1750, 50}, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(decideFrame(c.current, c.legacy, monitors, c.fallback), c.expected) << c.name;
}

TEST(WorkspaceWindowFrame, savedFramesReadBackAndBadOnesAreIgnored) {
    // A negative x is valid and has to survive the round trip.
    const WindowFrame frame{-20, 30, 980, 620};
    EXPECT_EQ(frameFromJson(frameToJson(frame)), frame);
    // Fractions are rounded to the nearest whole number, not cut off: 800.6 reads back as 801.
    EXPECT_EQ(frameFromJson(Json{{"x", 1.4}, {"y", 2}, {"width", 800.6}, {"height", 600}}),
              (WindowFrame{1, 2, 801, 600}));
    // In turn: text, an array, a missing height, a zero width and a number given as a string. Each
    // must read as nothing saved, without throwing.
    for (const auto& bad :
         {Json("{0, 0, 980, 620}"), Json::array({0, 0, 980, 620}), Json{{"x", 0}, {"y", 0}, {"width", 980}},
          Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 620}},
          Json{{"x", "0"}, {"y", 0}, {"width", 980}, {"height", 620}}})
        EXPECT_EQ(frameFromJson(bad), std::nullopt) << bad.dump();
    EXPECT_EQ(frameFromJson(std::nullopt), std::nullopt);
}

TEST(MainWindowLayout, homeSidebarWidths) {
    struct Case {
        double page;
        std::optional<double> sidebar;
    };
    // The widths fit 26% of the page held between 198 and 258: 900 gives 234, 760 gives 197.6 and
    // is raised to 198, 1000 gives 260 and is cut to 258. Below 600 there is no sidebar.
    const Case cases[] = {{599, std::nullopt}, {600, 198}, {900, 234}, {1000, 258}, {760, 198}, {2000, 258}};
    for (const auto& c : cases) {
        const auto width = homeSidebarWidth(c.page);
        ASSERT_EQ(width.has_value(), c.sidebar.has_value()) << c.page;
        if (width) {
            EXPECT_NEAR(*width, *c.sidebar, 1e-9) << c.page;
        }
    }
}

}  // namespace
}  // namespace vexa::app::views
