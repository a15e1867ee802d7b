/*
 * Drives one status line through a series of statuses and checks its text, badge and colours after
 * each. Start times are set back from a single reading of the clock, so elapsed times are known
 * without waiting; only the self-refresh check runs the main loop.
 */
#include "terminal/views/terminal_status_view.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vexa::terminal {
namespace {

// Needs a display, as GTK cannot start without one.
TEST(TerminalStatusLineView, showsTitleTimeAndColourAndFollowsChanges) {
    ASSERT_TRUE(gtk_init_check());
    MainLoop::adoptCurrentThread();
    TerminalStatusLineView view;
    EXPECT_EQ(view.text(), "\u25CB " + localized("terminal.status.idle"));
    const double now = secondsSince1970(std::chrono::system_clock::now());
    view.set(TerminalProgramStatus::working, now - 125, false);
    // 125 s is 2 minutes and 5 seconds; the seconds are dropped.
    EXPECT_EQ(view.text(), "\u22EF " + localized("terminal.status.working") + " 2m");
    EXPECT_EQ(view.badge().color(), BadgeColor::orange);
    // Past 100 minutes the line dims and shows hours and minutes.
    view.set(TerminalProgramStatus::working, now - 6001, false);
    EXPECT_TRUE(view.badge().dimmed);
    // 6001 s is one second past 100 minutes, which is 1 hour and 40 minutes.
    EXPECT_EQ(view.text(), "\u22EF " + localized("terminal.status.working") + " 1h 40m");
    EXPECT_EQ(view.colour().r, rgbOf(BadgeColor::muted, false).r);
    view.set(TerminalProgramStatus::done, now - 3, false);
    // Three seconds after finishing, no time is shown.
    EXPECT_EQ(view.text(), "\u2713 " + localized("terminal.status.done"));
    EXPECT_EQ(view.colour().g, 236);
    view.set(TerminalProgramStatus::done, now - 3, true);
    EXPECT_EQ(view.badge().color(), BadgeColor::muted);
    // A running status refreshes itself every second.
    view.set(TerminalProgramStatus::waiting, now - 1.5, false);
    // Starting at 1.5 s puts the next full second about half a second away, well within the 3 s
    // limit.
    const auto before = view.text();
    MainLoop::runUntil([&] { return view.text() != before; }, std::chrono::seconds(3));
    EXPECT_NE(view.text(), before);
    view.set(TerminalProgramStatus::error, std::nullopt, false, Rgb{1, 2, 3});
    EXPECT_EQ(view.colour().b, 3);  // a tint replaces the status colour
}

}  // namespace
}  // namespace vexa::terminal
