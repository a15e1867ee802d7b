// Frame restore and the home page's arrangement, without a display.
#include <gtest/gtest.h>

#include "app/views/main_window.h"
#include "app/views/workspace_window.h"

namespace vexa::app::views {
namespace {

TEST(WorkspaceWindowFrame, restoreDecisions) {
    const WindowFrame screen{0, 0, 1600, 1000};
    struct Case {
        const char* name;
        std::optional<WindowFrame> current, legacy, screen;
        FrameDecision expected;
    };
    const Case cases[] = {
        {"nothing saved: preferred size, centred",
         std::nullopt,
         std::nullopt,
         screen,
         {980, 620, std::pair{310, 190}, true}},
        {"nothing saved, no screen known", std::nullopt, std::nullopt, std::nullopt, {980, 620, std::nullopt, true}},
        {"a legacy frame at the old minimum resets",
         std::nullopt,
         WindowFrame{100, 80, 540, 380},
         screen,
         {980, 620, std::pair{310, 190}, true}},
        {"the same frame under .v2 is kept",
         WindowFrame{100, 80, 540, 380},
         std::nullopt,
         screen,
         {540, 380, std::pair{100, 80}, false}},
        {"a .v2 frame wins over a legacy one",
         WindowFrame{10, 20, 1200, 700},
         WindowFrame{100, 80, 540, 380},
         screen,
         {1200, 700, std::pair{10, 20}, false}},
        {"a larger legacy frame is kept",
         std::nullopt,
         WindowFrame{50, 60, 1000, 700},
         screen,
         {1000, 700, std::pair{50, 60}, false}},
        {"a legacy frame small in one side only is kept",
         std::nullopt,
         WindowFrame{50, 60, 540, 700},
         screen,
         {540, 700, std::pair{50, 60}, false}},
        {"a small legacy frame above the minimum is kept",
         std::nullopt,
         WindowFrame{5, 6, 700, 500},
         screen,
         {700, 500, std::pair{5, 6}, false}},
        {"a frame larger than the screen is limited",
         WindowFrame{0, 0, 3000, 2000},
         std::nullopt,
         screen,
         {1600, 1000, std::pair{0, 0}, false}},
        {"centring rounds halves away from zero",
         std::nullopt,
         std::nullopt,
         WindowFrame{0, 0, 1601, 1001},
         {980, 620, std::pair{311, 191}, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(decideFrame(c.current, c.legacy, c.screen), c.expected) << c.name;
}

TEST(WorkspaceWindowFrame, savedFramesReadBackAndBadOnesAreIgnored) {
    const WindowFrame frame{-20, 30, 980, 620};
    EXPECT_EQ(frameFromJson(frameToJson(frame)), frame);
    EXPECT_EQ(frameFromJson(Json{{"x", 1.4}, {"y", 2}, {"width", 800.6}, {"height", 600}}),
              (WindowFrame{1, 2, 801, 600}));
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
