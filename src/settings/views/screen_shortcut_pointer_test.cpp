// The desktop shortcuts recorded from real key presses through the X server (XTest), and the label and
// recording rules without the display.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "base/main_loop.h"
#include "base/strings.h"
#include "settings/views/screen_shortcut_views.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::settings::views {
namespace {

using protocol::ScreenSystemAction;
using screen::MacScreenShortcut;
using Modifier = MacScreenShortcut::Modifier;

// The rows follow the order in which the label is chosen. Return has the fixed symbol although its
// text is a control character, and F5 is named by its number, not its code. Text that is empty or
// holds a control or private-use character falls back to the keyboard sign and the code, as 114
// does.
TEST(ShortcutKeyLabels, FixedSymbolsFunctionKeysCharactersAndTheKeyCode) {
    const struct {
        const char* name;
        std::uint16_t code;
        std::optional<int> function;
        std::string unmodified;
        std::string label;
    } cases[] = {
        {"Return", 36, std::nullopt, "\r", "↩"},
        {"Escape", 53, std::nullopt, "\x1b", "⎋"},
        {"an arrow", 124, std::nullopt, "", "→"},
        {"F5", 96, 5, "", "F5"},
        {"F35", 200, 35, "", "F35"},
        {"a letter, upper-cased", 40, std::nullopt, "k", "K"},
        {"full upper-casing", 27, std::nullopt, "ß", "SS"},
        {"a private-use character", 114, std::nullopt, "\uE000", "\u2328 114"},
        {"a control character", 71, std::nullopt, "\x7f", "\u2328 71"},
        {"no characters", 110, std::nullopt, "", "\u2328 110"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortcutKeyLabel(c.code, c.function, c.unmodified), c.label) << c.name;
}

TEST(ShortcutKeyLabels, OnlyPlainEscapeLeavesWithoutAShortcut) {
    // No flags means no modifiers, which makes Escape a way out rather than a shortcut. With
    // control added, the next line expects an ordinary shortcut.
    EXPECT_EQ(recordedShortcut(53, 0, "⎋"), std::nullopt);
    EXPECT_EQ(recordedShortcut(53, screen::controlFlag, "⎋"), (MacScreenShortcut{53, {Modifier::control}, "⎋"}));
    EXPECT_EQ(recordedShortcut(40, 0, "K"), (MacScreenShortcut{40, {}, "K"}));
    // Caps lock and other bits count for nothing.
    EXPECT_EQ(recordedShortcut(40, screen::commandFlag | 0x10000, "K"), (MacScreenShortcut{40, {Modifier::command}, "K"}));
}

// Shows the whole shortcut section over an in-memory store and drives the row for the next
// desktop. The tests check both the text on the row and the raw value in the store, and written
// collects the changed keys in order.
class ShortcutRecorderTest : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The skip returns from SetUp before section is set. The test body does not run then, but
        // TearDown still does.
        if (!ui::testing::hasXdotool()) GTEST_SKIP() << "xdotool is missing";
        // Listening starts before the section is built, so a write made during its construction
        // would be counted as well.
        writes = defaults->changed().connect([this](const std::string& key) { written.push_back(key); });
        section = &show(std::make_unique<MacScreenShortcutSettings>(defaults), 480);
    }
    void TearDown() override {
        // The pointer is not owning, so it is cleared before the base fixture takes down its
        // window.
        section = nullptr;
        WindowTest::TearDown();
    }
    MacScreenShortcutRow& row() { return section->row(ScreenSystemAction::nextDesktop); }
    // The press opens the sheet through the row's own button. The reference stays good only until
    // the sheet ends, so each recording needs a fresh call.
    MacScreenShortcutRecorder& openRecorder() {
        press(row().shortcutButton());
        EXPECT_NE(row().recorder(), nullptr);
        settle(*row().recorder());
        return *row().recorder();
    }
    void typeInRecorder(const std::string& key) {
        std::string why;
        auto* sheet = row().recorder();
        // A failed assertion leaves this helper only; the calling test goes on with its own
        // checks.
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(ui::testing::sendKey(GTK_WIDGET(sheet->gobj()), key, why)) << why;
        // The row drops its recorder as soon as the sheet has saved or cancelled, which makes a
        // null pointer the sign that the key was handled.
        MainLoop::runUntil([&] { return row().recorder() == nullptr; }, std::chrono::seconds(5));
        catchUp();
    }
    // Keeps apart the two states that have no shortcut JSON: "(absent)" when the key is missing
    // and "null" when the action was unassigned.
    std::string storedText() const {
        const auto data = defaults->data(MacScreenShortcut::key(ScreenSystemAction::nextDesktop));
        return data ? std::string(data->begin(), data->end()) : "(absent)";
    }
    std::optional<MacScreenShortcut> stored() const {
        return MacScreenShortcut::stored(ScreenSystemAction::nextDesktop, *defaults);
    }
    // Counts this row's key alone, since the start of the test or the last written.clear().
    int writesOfRow() const {
        return int(std::count(written.begin(), written.end(), MacScreenShortcut::key(ScreenSystemAction::nextDesktop)));
    }

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    MacScreenShortcutSettings* section = nullptr;
    std::vector<std::string> written;
    Subscription writes;
};

TEST_F(ShortcutRecorderTest, KeyPressesAreRecordedAndPlainEscapeLeavesTheStoredValue) {
    EXPECT_EQ(row().shownText(), "⌃→");  // the default
    openRecorder();
    EXPECT_TRUE(snapshot("settings-shortcut-rows.png"));
    // The Left key maps to Mac key code 123, whose fixed label is the arrow.
    typeInRecorder("ctrl+Left");
    EXPECT_EQ(stored(), (MacScreenShortcut{123, {Modifier::control}, "←"}));
    EXPECT_EQ(row().shownText(), "⌃←");

    // Ctrl+Right reaches the sheet although the desktop would switch with it.
    openRecorder();
    typeInRecorder("ctrl+Right");
    EXPECT_EQ(storedText(), R"({"keyCode":124,"keyLabel":"→","modifiers":["control"]})");
    openRecorder();
    typeInRecorder("ctrl+Left");

    openRecorder();
    typeInRecorder("Escape");
    EXPECT_EQ(stored(), (MacScreenShortcut{123, {Modifier::control}, "←"}));
    // Left, Right and Left again make three writes. Opening the sheet and leaving with Escape add
    // none.
    EXPECT_EQ(writesOfRow(), 3);

    openRecorder();
    typeInRecorder("ctrl+Escape");
    EXPECT_EQ(stored(), (MacScreenShortcut{53, {Modifier::control}, "⎋"}));

    // The command button adds what the keyboard does not hold; a held key records once.
    auto& sheet = openRecorder();
    sheet.modifierButton(Modifier::command).set_active(true);
    // Drops the earlier writes so that the count below covers the single press of k.
    written.clear();
    typeInRecorder("k");
    EXPECT_EQ(stored(), (MacScreenShortcut{40, {Modifier::command}, "K"}));
    EXPECT_EQ(writesOfRow(), 1);
    EXPECT_EQ(row().shownText(), "⌘K");
}

TEST_F(ShortcutRecorderTest, TheCancelButtonAndClosingStoreNothing) {
    auto& sheet = openRecorder();
    press(sheet.cancelButton());
    MainLoop::runUntil([&] { return row().recorder() == nullptr; }, std::chrono::seconds(5));
    EXPECT_EQ(row().recorder(), nullptr);
    // Closing the window takes another path than the button, through the close request, but must
    // end the same way.
    openRecorder().close();
    MainLoop::runUntil([&] { return row().recorder() == nullptr; }, std::chrono::seconds(5));
    EXPECT_EQ(row().recorder(), nullptr);
    EXPECT_EQ(storedText(), "(absent)");
}

TEST_F(ShortcutRecorderTest, UnassignedStoresNullAndRestoringRemovesTheKey) {
    row().optionsButton().popup();
    settle();
    EXPECT_TRUE(snapshot("settings-shortcut-options.png"));
    press(row().unassignButton());
    // Unassigning writes a value instead of removing the key, because a missing key means the
    // default, as the end of this test shows.
    EXPECT_EQ(storedText(), "null");
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(row().shownText(), localized("screen.shortcut.unassigned"));
    row().optionsButton().popup();
    settle();
    press(row().restoreButton());
    EXPECT_EQ(storedText(), "(absent)");
    EXPECT_EQ(row().shownText(), "⌃→");
}

}  // namespace
}  // namespace vexa::settings::views
