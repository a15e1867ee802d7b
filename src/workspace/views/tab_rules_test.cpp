// The bar's rules without a display: width rule, slot sizes, preview order, titles, tooltips and the
// new-tab button's state.
#include "workspace/views/tab_rules.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "terminal/local_terminal_session.h"
#include "workspace/testing/workspace_fixture.h"
#include "workspace/views/tab_drag_panel.h"

namespace vexa::workspace::views {
namespace {

// The expected numbers follow from available = region - button - drag minimum - two spacings, not
// below 0. The tab width is available / count held between 108 and 184, and the strip is tab width
// x count, at most available. Five tabs in 738 points get 147.6 each. Ten would get 73.8, are
// raised to 108 and need 1080 points, so the strip stays at 738 and scrolls.
TEST(TabStripWidthRule, FollowsTheWidthOfTheRegion) {
    struct Case {
        double region;
        int count;
        TabStripWidth expected;
    };
    // At 400 points three tabs still fit with 338 / 3 = 112.67 each, while four would get 84.5 and
    // take the 108 minimum. No tabs gives 0 for both widths. With nothing available the tabs keep
    // their minimum although the strip has no width.
    const Case cases[] = {
        // 800 - 30 - 24 - 8 = 738 available.
        {800, 3, {184, 552, 738}},
        {800, 4, {184, 736, 738}},
        {800, 5, {147.6, 738, 738}},
        {800, 10, {108, 738, 738}},
        {800, 0, {0, 0, 738}},
        // A 400-point region leaves 338: two tabs of 169, three at the 108-point floor scrolling.
        {400, 2, {169, 338, 338}},
        {400, 3, {112.66666666666667, 338, 338}},
        {400, 4, {108, 338, 338}},
        // Narrower than the button and the drag area: the strip has no width.
        {61, 2, {108, 0, 0}},
        {40, 1, {108, 0, 0}},
    };
    // The widths are compared up to rounding, since quotients such as 738 / 5 have no exact
    // double.
    for (const auto& c : cases) {
        const auto got = tabStripWidth(c.region, kBarButtonWidth, c.count);
        EXPECT_DOUBLE_EQ(got.tabWidth, c.expected.tabWidth) << c.region << " / " << c.count;
        EXPECT_DOUBLE_EQ(got.stripWidth, c.expected.stripWidth) << c.region << " / " << c.count;
        EXPECT_DOUBLE_EQ(got.available, c.expected.available) << c.region << " / " << c.count;
    }
}

// The row heights fit (height - 36) / count held between 50 and 78. Four rows in 300 points get
// 264 / 4 = 66, five in 600 would get 112.8 and are cut to 78, and twenty would get 28.2 and are
// raised to 50. An empty list gives the largest height.
TEST(TabStripWidthRule, SidebarRowsAndIncomingMarker) {
    struct Rows {
        double height;
        int count;
        double row;
    };
    for (const Rows& c :
         {Rows{600, 5, 78}, Rows{600, 20, 50}, Rows{114, 1, 78}, Rows{86, 1, 50}, Rows{300, 0, 78}, Rows{300, 4, 66}})
        EXPECT_EQ(sidebarSlotHeight(c.height, c.count), c.row) << c.height << " / " << c.count;

    struct Marker {
        int index;
        double slot, start, extent, offset;
    };
    // The marker is 3 points wide and centred on the slot's leading edge: 2 x 150 - 1.5 = 298.5,
    // less any scrolled part. It is held inside the strip, so slot 0 gives 0 rather than -1.5, and
    // an index far past the end gives 600 - 3 = 597.
    for (const Marker& c : {Marker{0, 150, 0, 600, 0}, Marker{2, 150, 0, 600, 298.5}, Marker{2, 150, 100, 600, 198.5},
                            Marker{9, 150, 0, 600, 597}, Marker{1, 150, 400, 600, 0}})
        EXPECT_DOUBLE_EQ(insertionMarkerOffset(c.index, c.slot, c.start, c.extent), c.offset) << c.index;
}

// A drop names a slot of the unchanged order and whether the tab goes after or before the one
// there. Dropping a tab on itself, or before its next neighbour, therefore changes nothing.
TEST(TabStripPreview, MovesTheDraggedTabToTheDropSlot) {
    const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random();
    const std::vector<Uuid> order{a, b, c};
    struct Case {
        Uuid source;
        std::optional<TabDropPosition> drop;
        std::vector<Uuid> shown;
    };
    // The last two rows hold the cases without a move: no drop position, and a source that is not
    // in the order. Both must return the order as it was, with no tab added or lost.
    const Case cases[] = {
        {a, TabDropPosition{2, true}, {b, c, a}},
        {a, TabDropPosition{1, false}, {a, b, c}},  // before the middle of the second: unchanged
        {a, TabDropPosition{0, true}, {a, b, c}},
        {a, TabDropPosition{2, false}, {b, a, c}},
        {c, TabDropPosition{0, false}, {c, a, b}},
        {b, TabDropPosition{0, false}, {b, a, c}},
        {b, std::nullopt, {a, b, c}},
        {Uuid::random(), TabDropPosition{0, false}, {a, b, c}},
    };
    for (const auto& k : cases) EXPECT_EQ(previewOrder(order, k.source, k.drop), k.shown);
}

// Checked against ranges rather than exact values, so the curve may be computed in different ways.
// Times before the start and after the end must be held to exactly 0 and 1, as the strip drops a
// slide once it reaches 1.
TEST(TabStripPreview, ASlidingTabEasesOutOverAFewFrames) {
    struct Case {
        double elapsed, low, high;
    };
    // Eased out: more than half the way at half the time, all of it at 0.14 s.
    for (const Case& c : {Case{-1, 0, 0}, Case{0, 0, 0}, Case{0.014, 0.1, 0.25}, Case{0.07, 0.6, 0.8},
                          Case{0.126, 0.97, 1}, Case{0.14, 1, 1}, Case{5, 1, 1}}) {
        const double progress = reorderSlideProgress(c.elapsed);
        EXPECT_GE(progress, c.low) << c.elapsed;
        EXPECT_LE(progress, c.high) << c.elapsed;
    }
    double last = 0;
    // Progress must not go back between frames, or a tab would jerk against its direction. The
    // steps run past 0.14 s so that the change to the finished state is covered too.
    for (double t = 0; t <= 0.15; t += 0.005) {
        EXPECT_GE(reorderSlideProgress(t), last) << t;
        last = reorderSlideProgress(t);
    }
}

// A tab past the trailing edge is brought just inside it: 432 + 108 - 338 = 202. One before the
// visible part becomes its start, as with 108. One already in view leaves the offset at 300.
// Offsets beyond the content are pulled back, 900 to 1080 - 338 = 742, and content shorter than
// the view gives 0.
TEST(TabStripPreview, ScrollRevealsWithTheLeastMovement) {
    struct Case {
        double offset, start, length, view, content, expected;
    };
    for (const Case& c :
         {Case{0, 0, 108, 338, 1080, 0}, Case{0, 432, 108, 338, 1080, 202}, Case{500, 108, 108, 338, 1080, 108},
          Case{300, 324, 108, 338, 1080, 300}, Case{900, 972, 108, 338, 1080, 742}, Case{50, 0, 100, 400, 300, 0}})
        EXPECT_DOUBLE_EQ(scrollToReveal(c.offset, c.start, c.length, c.view, c.content), c.expected) << c.start;
}

class TabTitles : public testing::WorkspaceFixture {};

TEST_F(TabTitles, RemoteAndToolTitlesAsShownAndSpoken) {
    auto studio = std::make_shared<testing::FakePeerSession>();
    const RemotePeer peer{studio, "Studio", nullptr};
    const RemoteTab placeholder{Uuid::random(), peer, std::nullopt};
    const RemoteTab zsh{Uuid::random(), peer, shell(1, "zsh")};
    struct Case {
        const RemoteTab* tab;
        std::optional<std::string> remoteTitle;
        bool detailed;
        TitleText expected;
    };
    // Without a shell the tab shows just the peer's name. With one, the short form leaves the peer
    // out of the text but keeps it in the spoken form, so that tabs of different peers can be told
    // apart by ear. A given remote title takes the place of the program's name.
    const Case cases[] = {
        {&placeholder, std::nullopt, false, {"Studio", "Studio"}},
        {&placeholder, std::nullopt, true, {"Studio", "Studio"}},
        {&zsh, std::nullopt, false, {"zsh", "zsh, Studio"}},
        {&zsh, std::nullopt, true, {"zsh \u00B7 Studio", "zsh \u00B7 Studio"}},
        {&zsh, std::string("1 zsh"), false, {"1 zsh", "1 zsh, Studio"}},
        {&zsh, std::string("2-1 zsh"), true, {"2-1 zsh \u00B7 Studio", "2-1 zsh \u00B7 Studio"}},
    };
    for (const auto& c : cases) EXPECT_EQ(remoteTitleText(*c.tab, c.remoteTitle, c.detailed), c.expected);

    // The title is checked once as a literal, and the expectations below build on the returned
    // value.
    const std::string browser = toolKindTitle(MacPeerToolTab::Kind::browser);
    EXPECT_EQ(browser, "Browser");
    // In the short form a tool tab shows the peer alone, and the kind is found in the spoken text.
    // The spoken text is the same in both forms.
    EXPECT_EQ(toolTitleText(MacPeerToolTab::Kind::browser, "Studio", false),
              (TitleText{"Studio", browser + ", Studio"}));
    EXPECT_EQ(toolTitleText(MacPeerToolTab::Kind::browser, "Studio", true),
              (TitleText{browser + " \u00B7 Studio", browser + ", Studio"}));
    EXPECT_EQ(toolKindSymbol(MacPeerToolTab::Kind::screen), "display");
    EXPECT_EQ(toolKindSymbol(MacPeerToolTab::Kind::browser), "globe");
    EXPECT_EQ(toolKindSymbol(MacPeerToolTab::Kind::files), "folder");
}

// The short title ignores the sidebar title, while the detailed one prefers it and falls back to
// the program without the number.
TEST_F(TabTitles, LocalTitleAndBellRoom) {
    EXPECT_EQ(localTitleText(3, "vim", std::nullopt, false), "3  vim");
    EXPECT_EQ(localTitleText(3, "vim", std::string("~/src"), false), "3  vim");
    EXPECT_EQ(localTitleText(3, "vim", std::string("~/src"), true), "~/src");
    EXPECT_EQ(localTitleText(3, "vim", std::nullopt, true), "vim");

    struct Bell {
        bool detailed, trusted, active, reserve, notifications;
        double room;
    };
    // Room is kept when the titles are short, the shell is trusted and active, and either the
    // reserve flag or notifications ask for it. One missing condition among the first three is
    // enough for 0, as the last three rows show by changing one at a time.
    const Bell cases[] = {
        {false, true, true, false, false, 0},  // trusted, active, notifications off: only while hovered
        {false, true, true, true, false, 22},  //   … hovered
        {false, true, true, false, true, 22},  // notifications on: always
        {false, false, true, true, true, 0},   // untrusted
        {false, true, false, true, true, 0},   // not yet active
        {true, true, true, true, true, 0},     // detailed titles never reserve it
    };
    for (const auto& c : cases)
        EXPECT_EQ(bellRoom(c.detailed, c.trusted, c.active, c.reserve, c.notifications), c.room)
            << c.detailed << c.trusted << c.active << c.reserve << c.notifications;
}

TEST_F(TabTitles, TooltipsAndCloseLabels) {
    auto session = terminal::LocalTerminalSession::create("/Users/x/src");
    const auto local = TerminalWorkspace::Tab::local(session);
    EXPECT_EQ(tabHelpBase(local), "/Users/x/src");
    struct Help {
        int position;
        std::string expected;
    };
    // The first row compares the function with itself; what position 3 adds to the text is checked
    // below. From 10 on the base text must come back unchanged.
    for (const Help& c : {Help{3, tabHelpText("/Users/x/src", 3)}, Help{10, "/Users/x/src"}, Help{11, "/Users/x/src"}})
        EXPECT_EQ(tabHelpText("/Users/x/src", c.position), c.expected);
    // The shortcut hint names the position up to 9 and not after.
    EXPECT_NE(tabHelpText("/Users/x/src", 9), "/Users/x/src");
    // Looks for the parts instead of the whole sentence, because the wording around them is
    // localized.
    EXPECT_NE(tabHelpText("/Users/x/src", 3).find("/Users/x/src"), std::string::npos);
    EXPECT_NE(tabHelpText("/Users/x/src", 3).find('3'), std::string::npos);
    EXPECT_EQ(tabHelpText("/Users/x/src", 10), "/Users/x/src");

    auto studio = std::make_shared<testing::FakePeerSession>();
    const RemotePeer peer{studio, "Studio", nullptr};
    const auto remote = TerminalWorkspace::Tab::remote(RemoteTab{Uuid::random(), peer, std::nullopt});
    const auto tool = TerminalWorkspace::Tab::tool(std::make_shared<MacPeerToolTab>(MacPeerToolTab::Kind::files, peer));
    EXPECT_EQ(tabHelpBase(remote), "Studio");
    EXPECT_EQ(tabHelpBase(tool), toolKindTitle(MacPeerToolTab::Kind::files) + ", Studio");

    // A local shell is named by its number, which is read from the session rather than written
    // down here. Remote and tool tabs are named by text: the remote title if there is one, else
    // the peer, and for a tool its kind and peer.
    EXPECT_EQ(tabCloseLabel(local, std::nullopt),
              localizedFormat("terminal.tab.close.number", {std::to_string(session->number())}));
    EXPECT_EQ(tabCloseLabel(remote, std::nullopt), localizedFormat("terminal.tab.close.named", {"Studio"}));
    EXPECT_EQ(tabCloseLabel(remote, std::string("1 zsh")), localizedFormat("terminal.tab.close.named", {"1 zsh"}));
    EXPECT_EQ(tabCloseLabel(tool, std::nullopt),
              localizedFormat("terminal.tab.close.named", {toolKindTitle(MacPeerToolTab::Kind::files) + ", Studio"}));
    EXPECT_NE(tabCloseLabel(remote, std::nullopt).find("Studio"), std::string::npos);
}

// Having destinations outweighs the shell limit: the button then opens the list, which still works
// when no further shell can be opened. The limit disables the button only when a click would have
// opened a shell directly.
TEST(NewTabRules, ButtonStateAndDestinationRows) {
    struct Button {
        bool destinations, capacity;
        std::string tooltipKey;
        bool enabled, showsDestinations;
    };
    for (const Button& c : {Button{true, true, "workspace.tab.choose", true, true},
                            Button{true, false, "workspace.tab.choose", true, true},
                            Button{false, true, "terminal.tab.open.on.mac", true, false},
                            Button{false, false, "terminal.tab.limit", false, false}}) {
        const auto state = newTabButtonState(c.destinations, c.capacity);
        const std::string tooltip = c.tooltipKey == "terminal.tab.limit" ? localizedFormat("terminal.tab.limit", {"20"})
                                                                         : localized(c.tooltipKey);
        EXPECT_EQ(state, (NewTabButtonState{tooltip, c.enabled, c.showsDestinations})) << c.tooltipKey;
    }
    // The texts above are built with the same function as the expected ones, so this makes sure
    // the number really appears in the tooltip.
    EXPECT_NE(newTabButtonState(false, false).tooltip.find("20"), std::string::npos);

    // Without a number the identifier ends at its stem and the spoken text is the label alone. A
    // number is added to the end of the identifier and put before the spoken label.
    const auto one = remoteDestinationRow(std::nullopt, "Studio");
    EXPECT_EQ(one.identifier, "terminal.workspace.new.R");
    EXPECT_EQ(one.spoken, one.label);
    EXPECT_EQ(one.number, std::nullopt);
    const auto second = remoteDestinationRow(2, "Studio");
    EXPECT_EQ(second.identifier, "terminal.workspace.new.R2");
    EXPECT_EQ(second.spoken, "2 " + second.label);
    EXPECT_NE(second.label.find("Studio"), std::string::npos);

    EXPECT_EQ(toolDestinationText(MacPeerToolTab::Kind::screen, "Studio"),
              toolKindOpenTitle(MacPeerToolTab::Kind::screen) + " \u00B7 Studio");

    struct Scroll {
        int count;
        std::optional<double> height;
    };
    // Seven rows exceed the six shown, so the height is that of six rows and the five gaps between
    // them: 6 x 36 + 5 x 3 = 231. Exactly six rows fit and need no scrolling.
    for (const Scroll& c : {Scroll{7, 231.0}, Scroll{6, std::nullopt}, Scroll{1, std::nullopt}})
        EXPECT_EQ(destinationScrollHeight(c.count, kDestinationRowsShown, kDestinationRowSpacing), c.height) << c.count;
}

// Where the pointer holds a tab's drag panel: in a strip where it held the tab, in the sidebar list at
// the press's x and always 10 points down.
TEST(TabDragRules, ThePanelIsHeldWhereTheTabWasGrabbed) {
    struct Case {
        const char* name;
        bool vertical;
        int index;
        double slot, startX, startY;
        TabGrabPoint grab;
    };
    // In a strip the slot's start is taken off first, 320 - 2 x 150 = 20, and then 4 points across
    // and 2 down, giving 16 and 10. A press in the tab's corner thus gives negative values, which
    // are kept. In the sidebar list index and slot play no part in x: 60 gives 56.
    const Case cases[] = {
        {"the third of 150-point tabs, 20 in and 12 down", false, 2, 150, 2 * 150 + 20, 12, {16, 10}},
        {"the first tab at its corner", false, 0, 120, 0, 0, {-4, -2}},
        {"a sidebar row low in its row", true, 4, 228, 60, 37, {56, 10}},
        {"a sidebar row at its top", true, 0, 228, 11, 0, {7, 10}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tabDragGrabPoint(c.vertical, c.index, c.slot, c.startX, c.startY), c.grab) << c.name;
    // The panel is 8 points narrower than its slot, which matches the 4 points taken off the grab
    // point on one side.
    EXPECT_EQ(tabDragPanelWidth(150), 142);
    EXPECT_EQ(tabDragPanelWidth(4), 1) << "never empty";
}

// A tab dragged out of its list leaves it once the pointer is beyond the visible rectangle enlarged by
// 6 points at the list's ends and 12 on its sides: a strip 600 x 32, a sidebar list 240 x 400.
TEST(TabDragRules, ATabLeavesItsListBeyondTheEnlargedRectangle) {
    struct Case {
        const char* name;
        bool vertical;
        double x, y;
        bool outside;
    };
    // The limits themselves still count as inside, so the cases come in pairs one point apart,
    // such as 606 and 607 for a 600-point strip. The list swaps the two margins, since its ends
    // are at the top and bottom.
    const Case cases[] = {
        {"strip: inside", false, 300, 16, false},
        {"strip: 6 before its start", false, -6, 16, false},
        {"strip: 7 before its start, sideways", false, -7, 16, true},
        {"strip: 6 past its end", false, 606, 16, false},
        {"strip: 7 past its end, sideways", false, 607, 16, true},
        {"strip: 12 above", false, 300, -12, false},
        {"strip: 13 above", false, 300, -13, true},
        {"strip: 12 below", false, 300, 44, false},
        {"strip: 13 below", false, 300, 45, true},
        {"list: inside", true, 120, 200, false},
        {"list: 6 above its top", true, 120, -6, false},
        {"list: 7 above its top", true, 120, -7, true},
        {"list: 7 below its bottom", true, 120, 407, true},
        {"list: 12 past its trailing side", true, 252, 200, false},
        {"list: 13 past its trailing side", true, 253, 200, true},
        {"list: 13 before its leading side", true, -13, 200, true},
    };
    for (const auto& c : cases) {
        const double width = c.vertical ? 240 : 600, height = c.vertical ? 400 : 32;
        EXPECT_EQ(outsideTabList(c.x, c.y, width, height, c.vertical), c.outside) << c.name;
    }
}

TEST(DragRegionRules, PressDecidesBetweenMenuZoomAndMove) {
    struct Case {
        int clicks;
        bool control, fullscreen;
        DragRegionPress expected;
    };
    // Control decides first, whatever the click count. A double click zooms in full screen too,
    // but a single press there does nothing, as there is no window to move. A third click counts
    // as a plain press again and does not zoom a second time.
    for (const Case& c :
         {Case{1, false, false, DragRegionPress::track}, Case{2, false, false, DragRegionPress::zoom},
          Case{2, false, true, DragRegionPress::zoom}, Case{1, false, true, DragRegionPress::none},
          Case{1, true, false, DragRegionPress::contextMenu}, Case{2, true, false, DragRegionPress::contextMenu},
          Case{3, false, false, DragRegionPress::track}})
        EXPECT_EQ(dragRegionPress(c.clicks, c.control, c.fullscreen), c.expected) << c.clicks << c.control;
}

}  // namespace
}  // namespace vexa::workspace::views
