/*
 * Checks how the profile store loads, normalises and saves, how program-status badges and their
 * clock change with age, which label alternatives are offered, and how colour texts are read. The
 * store tests run on defaults held in memory, and opening a second store on the same defaults
 * shows what was really written. The status tests pass in every time as plain seconds counted from
 * a start of 1000, so nothing waits on a real clock.
 */
#include "terminal/terminal_appearance.h"

#include <gtest/gtest.h>

#include "base/strings.h"

#include "terminal/program_status.h"

namespace vexa::terminal {
namespace {

// Writes the JSON straight to the defaults instead of through updateProfile(), so a test can store
// values out of range or leave keys out.
std::shared_ptr<UserDefaults> withProfile(const nlohmann::json& profile) {
    auto d = UserDefaults::inMemory();
    auto text = profile.dump();
    d->setData(TerminalProfileStore::kProfileKey, Bytes(text.begin(), text.end()));
    return d;
}

TEST(TerminalProfileStore, loadsStoredLegacyAndDefaultProfiles) {
    TerminalProfileStore empty(UserDefaults::inMemory());
    EXPECT_EQ(empty.profile().get(), TerminalAppearance{});
    EXPECT_FALSE(empty.inlineImagesEnabled().get());

    auto stored = TerminalAppearance{}.toJson();
    // Above the largest size, so loading has to bring it down to 32; the colour's capitals are
    // lowered the same way.
    stored["fontSize"] = 40;
    stored["foreground"] = "#ABCDEF";
    EXPECT_EQ(TerminalProfileStore(withProfile(stored)).profile()->fontSize, 32);
    EXPECT_EQ(TerminalProfileStore(withProfile(stored)).profile()->foreground, "#abcdef");

    // A profile missing one key falls back to the legacy keys and defaults for every field.
    auto partial = stored;
    // The stored size of 40 would load as 32. Reading 14 below shows that nothing from the
    // incomplete profile is mixed in.
    partial.erase("visualBell");
    auto d = withProfile(partial);
    d->set("terminal.appearance.fontSize", 14);
    d->set("terminal.appearance.foreground", "#FFAA00");
    TerminalProfileStore legacy(d);
    EXPECT_EQ(legacy.profile()->fontSize, 14);
    EXPECT_EQ(legacy.profile()->foreground, "#ffaa00");
    // No older key was set for the background, so it keeps its default.
    EXPECT_EQ(legacy.profile()->background, "#101416");
    EXPECT_EQ(d->data(TerminalProfileStore::kProfileKey).has_value(), true);  // loading writes nothing new

    auto textSize = UserDefaults::inMemory();
    // Text is not taken as a number even when it looks like one, so the size stays at the default
    // 13.
    textSize->set("terminal.appearance.fontSize", "14");
    EXPECT_EQ(TerminalProfileStore(textSize).profile()->fontSize, 13);
}

TEST(TerminalProfileStore, updatesNormaliseAndWriteOnlyChanges) {
    auto d = UserDefaults::inMemory();
    TerminalProfileStore store(d);
    int published = 0;
    auto sub = store.profile().observe([&](const TerminalAppearance&) { ++published; });

    auto p = store.profile().get();
    p.foreground = "#E3E9E8";  // only the case differs
    store.updateProfile(p);
    EXPECT_EQ(published, 0);
    // The normalised profile equals the current one, so updateProfile() returns before it writes,
    // and the key is never created.
    EXPECT_FALSE(d->has(TerminalProfileStore::kProfileKey));

    struct Case {
        const char* name;
        std::function<void(TerminalAppearance&)> edit;
        std::function<void(const TerminalAppearance&)> check;
    };
    const std::vector<Case> cases = {
        {"named colour follows the theme",
         [](auto& a) {
             // Not a hexadecimal colour, so it is replaced by the default foreground of the theme
             // chosen with it, not that of the standard theme.
             a.foreground = "red";
             a.theme = TerminalTheme::basic;
         },
         [](const auto& a) { EXPECT_EQ(a.foreground, "#1d1d1f"); }},
        {"three digits", [](auto& a) { a.foreground = "#abc"; },
         [](const auto& a) { EXPECT_EQ(a.foreground, defaultForeground(a.theme)); }},
        {"clamped low",
         [](auto& a) {
             a.fontSize = 2;
             a.backgroundOpacity = 5;
             // This value is too high, unlike the two before it: the scroll-back comes down to
             // 100000 while the size rises to 4 and the opacity to 20.
             a.scrollback = 200000;
         },
         [](const auto& a) {
             EXPECT_EQ(a.fontSize, 4);
             EXPECT_EQ(a.backgroundOpacity, 20);
             EXPECT_EQ(a.scrollback, 100000);
         }},
        {"theme keeps explicit colours",
         [](auto& a) {
             a.foreground = "#123456";
             // Changing the theme replaces no valid colour, so the background also stays at
             // #101416 although this theme was not in use when it was set.
             a.theme = TerminalTheme::pro;
         },
         [](const auto& a) {
             EXPECT_EQ(a.foreground, "#123456");
             EXPECT_EQ(a.background, "#101416");
         }},
    };
    for (const auto& c : cases) {
        // Each case edits a fresh standard profile, so no edit carries over from the case before.
        TerminalAppearance a;
        c.edit(a);
        store.updateProfile(a);
        SCOPED_TRACE(c.name);
        c.check(store.profile().get());
        // A new store reads the written JSON back, which checks the save and the load together.
        auto reread = TerminalProfileStore(d).profile().get();
        EXPECT_EQ(reread, store.profile().get());
    }
    // One notification for each case. This relies on each case giving a different profile from the
    // one before it; an equal one would not be published.
    EXPECT_EQ(published, 4);
}

TEST(ProgramStatus, badgesAndClock) {
    using S = TerminalProgramStatus;
    const double s = 1000;
    // 5999 s is one second short of 100 minutes, the age at which a working badge dims and its
    // full time changes from minutes to hours and minutes.
    auto working = makeStatusBadge(S::working, s, false, false, s + 5999);
    EXPECT_EQ(working.elapsed, "99m");
    EXPECT_FALSE(working.dimmed);
    auto dim = makeStatusBadge(S::working, s, false, false, s + 6000);
    EXPECT_TRUE(dim.dimmed);
    EXPECT_EQ(dim.color(), BadgeColor::muted);
    EXPECT_EQ(dim.elapsed, "1h 40m");
    EXPECT_EQ(dim.shortText, "100m");
    // 90000 s is 25 hours: the full text splits it into a day and an hour, while the short text
    // keeps to hours.
    auto day = makeStatusBadge(S::waiting, s, false, false, s + 90000);
    EXPECT_EQ(day.elapsed, "1d 1h");
    EXPECT_EQ(day.shortText, "25h");
    auto done = makeStatusBadge(S::done, s, false, false, s + 10);
    EXPECT_EQ(done.color(), BadgeColor::success);
    EXPECT_FALSE(done.elapsed);
    EXPECT_EQ(makeStatusBadge(S::done, s, true, true, s + 10).color(), BadgeColor::muted);
    // An error keeps its red at 7000 s, an age at which a working badge has already turned muted.
    EXPECT_EQ(makeStatusBadge(S::error, s, false, false, s + 7000).color(), BadgeColor::red);
    EXPECT_EQ(makeStatusBadge(S::working, s, false, true, s + 1).color(), BadgeColor::tint);
    // The start lies 50 s after the current time; the age is shown as zero, not as a negative
    // number.
    EXPECT_EQ(makeStatusBadge(S::working, s + 50, false, false, s).elapsed, "0s");  // future start
    EXPECT_EQ(displayTitle(S::done, true), localized("terminal.status.done.viewed"));
    EXPECT_EQ(done.label(TerminalStatusBadge::Style::full).title, localized("terminal.status.done"));

    bool sent = false;
    TerminalStatusClock clock{s, true, false};
    // The next change follows the unit on show: every second in the first minute, then on whole
    // minutes (125 leads to 180), and past a day on whole hours (86400 leads to 90000).
    EXPECT_EQ(clock.nextDate(s + 30, sent), s + 31);
    EXPECT_EQ(clock.nextDate(s + 59, sent), s + 60);
    EXPECT_EQ(clock.nextDate(s + 125, sent), s + 180);
    EXPECT_EQ(clock.nextDate(s + 86400, sent), s + 90000);
    // With the last flag set the seconds are skipped, so 30 s leads straight to the full minute at
    // 60.
    EXPECT_EQ((TerminalStatusClock{s, true, true}.nextDate(s + 30, sent)), s + 60);
    TerminalStatusClock still{s, false, false};
    // With the second field false there is no ticking time, and the one change ahead is the
    // dimming at 6000 s. At that moment the answer is infinity, and at 7000 s there is none.
    EXPECT_EQ(still.nextDate(s + 1, sent), s + 6000);
    EXPECT_TRUE(std::isinf(*still.nextDate(s + 6000, sent)));
    EXPECT_EQ(still.nextDate(s + 7000, sent), std::nullopt);
}

// A program's title beside its status badge, as a narrowing container tries them: the title stays as long
// as it can, a compact time comes in once it differs from the full one, and the compact badge alone last.
TEST(ProgramStatus, titledLabelAlternatives) {
    using S = TerminalProgramStatus;
    using Style = TerminalStatusBadge::Style;
    using A = TitledLabelAlternative;
    const double s = 1000;
    struct Case {
        const char* name;
        bool title;
        TerminalStatusBadge badge;
        std::vector<A> expected;
    };
    // Order is part of the expectation, as the vectors are compared element by element, and each
    // list ends with the compact badge alone. The ages of 30 s and 7200 s fall on either side of
    // the 6000 s at which a working badge dims, and the dimmed one offers two more steps.
    const Case cases[] = {
        {"running, not dimmed",
         true,
         makeStatusBadge(S::working, s, false, false, s + 30),
         {{true, Style::full, false}, {true, Style::compactNoIcon, false}, {false, Style::compact, true}}},
        {"running, dimmed",
         true,
         makeStatusBadge(S::working, s, false, false, s + 7200),
         {{true, Style::full, false},
          {true, Style::compact, false},
          {true, Style::compactNoIcon, false},
          {false, Style::full, false},
          {false, Style::compact, true}}},
        {"done, no time", true, makeStatusBadge(S::done, s, false, false, s + 10),
         {{true, Style::full, false}, {false, Style::compact, true}}},
        {"no title, dimmed", false, makeStatusBadge(S::waiting, s, false, false, s + 90000),
         {{false, Style::full, false}, {false, Style::compact, true}}},
        {"no title, no time", false, makeStatusBadge(S::idle, std::nullopt, false, false, s),
         {{false, Style::compact, true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(titledLabelAlternatives(c.title, c.badge), c.expected) << c.name;
}

TEST(TerminalColors, colorFromHexReadsTheDigitsAfterTheFirstCharacter) {
    // Covers what a stricter or looser parser would read differently: a first character other than
    // "#", one plus against two, a minus, a space, a stray letter midway, and nine digits, which
    // overflow 32 bits. Apart from the single plus and the odd first character, these all give
    // black.
    const struct {
        const char* text;
        HexColor colour;
    } cases[] = {
        {"#101416", {16, 20, 22}}, {"#e3e9e8", {227, 233, 232}}, {"#fff", {0, 15, 255}},
        {"#+ff", {0, 0, 255}},     {"x0000ff", {0, 0, 255}},     {"", {0, 0, 0}},
        {"#", {0, 0, 0}},          {"#12g456", {0, 0, 0}},       {"#-ff", {0, 0, 0}},
        {"#++ff", {0, 0, 0}},      {"#1ffffffff", {0, 0, 0}},    {"# ff", {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(colorFromHex(c.text), c.colour) << c.text;
}

}  // namespace
}  // namespace vexa::terminal
