#include "screen/screen_shortcut.h"

#include <gtest/gtest.h>

#include "platform/input/x_input.h"
#include "screen/screen_input_live.h"

namespace vexa::screen {
namespace {

using Action = protocol::ScreenSystemAction;
using Mod = MacScreenShortcut::Modifier;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(MacScreenShortcut, StoredFormAndDefaults) {
    struct Row {
        std::optional<std::string> stored;
        std::optional<MacScreenShortcut> expected;
    };
    const MacScreenShortcut desktop{116, {Mod::command}, "Page_Up"};
    const Row rows[] = {
        {std::nullopt, MacScreenShortcut{124, {Mod::control}, "→"}},
        {"null", std::nullopt},
        {R"({"keyCode":126})", std::nullopt},  // members missing: none, not the default
        {R"({"keyCode":126,"modifiers":["control"],"keyLabel":"↑"})", MacScreenShortcut{126, {Mod::control}, "↑"}},
        {R"({"keyLabel":"K","modifiers":["command","shift"],"keyCode":40})",
         MacScreenShortcut{40, {Mod::command, Mod::shift}, "K"}},
        {R"({"keyCode":65536,"modifiers":[],"keyLabel":"x"})", std::nullopt},
        {R"({"keyCode":1,"modifiers":["Control"],"keyLabel":"x"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto data = row.stored ? std::optional(bytesOf(*row.stored)) : std::nullopt;
        EXPECT_EQ(MacScreenShortcut::resolve(Action::nextDesktop, data), row.expected) << row.stored.value_or("absent");
    }
    // The desktop's binding stands in for an absent key only.
    EXPECT_EQ(MacScreenShortcut::resolve(Action::nextDesktop, std::nullopt, desktop), desktop);
    EXPECT_EQ(MacScreenShortcut::resolve(Action::nextDesktop, bytesOf("null"), desktop), std::nullopt);

    auto defaults = UserDefaults::inMemory();
    EXPECT_EQ(MacScreenShortcut::stored(Action::missionControl, *defaults)->displayText(), "⌃↑");
    defaults->setData("mac.screen.shortcut.missionControl", bytesOf(desktop.encoded()));
    EXPECT_EQ(MacScreenShortcut::stored(Action::missionControl, *defaults), desktop);
}

TEST(MacScreenShortcut, FlagsAndDisplayText) {
    const MacScreenShortcut next{124, {Mod::control}, "→"};
    EXPECT_EQ(next.modifierFlags(), 0x40000u);
    EXPECT_EQ(next.displayText(), "⌃→");
    EXPECT_EQ((MacScreenShortcut{40, {Mod::command, Mod::shift}, "K"}).displayText(), "⇧⌘K");
    EXPECT_EQ((MacScreenShortcut{40, {Mod::shift, Mod::shift}, "K"}).modifierFlags(), 0x20000u);
    // Caps lock, function and other bits are ignored.
    EXPECT_EQ(MacScreenShortcut::modifiersOfFlags(0x100000 | 0x20000 | 0x10000 | 0x800000),
              (std::vector<Mod>{Mod::shift, Mod::command}));
}

TEST(MacScreenShortcut, DesktopBindingsBecomeShortcuts) {
    namespace x = platform::input;
    struct Row {
        const char* accelerator;
        std::optional<MacScreenShortcut> expected;
    };
    const Row rows[] = {
        {"<Super>Page_Up", MacScreenShortcut{116, {Mod::command}, "Page_Up"}},
        {"<Control><Alt>Left", MacScreenShortcut{123, {Mod::control, Mod::option}, "Left"}},
        {"<Primary><Shift>q", MacScreenShortcut{12, {Mod::shift, Mod::control}, "q"}},
        {"<Alt>F1", MacScreenShortcut{122, {Mod::option}, "F1"}},
        {"<Hyper>Left", std::nullopt},
        {"<Super>", std::nullopt},
        {"<Super>XF86Launch1", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto accelerator = x::parseAccelerator(row.accelerator);
        const auto shortcut = accelerator ? shortcutOfAccelerator(*accelerator) : std::nullopt;
        if (row.expected) {
            ASSERT_TRUE(shortcut) << row.accelerator;
            EXPECT_EQ(shortcut->keyCode, row.expected->keyCode) << row.accelerator;
            EXPECT_EQ(shortcut->modifierFlags(), row.expected->modifierFlags()) << row.accelerator;
        } else {
            EXPECT_FALSE(shortcut) << row.accelerator;
        }
    }
}

}  // namespace
}  // namespace vexa::screen
