// The menu's enablement, titles and keys, without a display.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <set>

#include "app/views/app_windows.h"
#include "app/views/main_menu.h"

namespace vexa::app::views {
namespace {

using Tab = MenuInputs::TabKind;

// A current workspace window on its terminal page with two shells, the second one focused.
MenuInputs terminalPage() {
    // The fields left alone keep the defaults of MenuInputs: an empty clipboard, no text
    // selection, no sheet, no browser tool and font size 13. A case that needs one of these has to
    // set it itself, as the paste and copy cases do.
    MenuInputs in;
    in.currentWindowExists = true;
    in.newTabTargetExists = true;
    in.newTabTargetCanAddTab = true;
    // Two tabs is the smallest count that leaves next-tab enabled; the table lowers it to one to
    // see the item go off.
    in.activeWorkspaceTabs = 2;
    in.activeHasSelectedDisplay = true;
    in.selectedTab = Tab::local;
    in.focusedDisplay = true;
    in.surfaceReady = true;
    in.displayLive = true;
    return in;
}

// Each row is the baseline from terminalPage() with one situation changed, then one action
// validated against it. To cover a new rule, add a row for the state that turns the item on and
// another for the state that turns it off, as the font size rows do with 31 and 32.
TEST(MainMenu, validationTable) {
    struct Case {
        const char* name;
        const char* action;
        // The inputs come by reference, so a row can edit single fields or replace the whole
        // struct. The rows that assign MenuInputs{} discard the baseline and stand for an
        // application without windows.
        std::function<void(MenuInputs&)> change;
        bool enabled;
        // Left unset, the title is not compared at all, so a row about enablement says nothing on
        // the title.
        std::optional<std::string> title = std::nullopt;
        // Left unset, this is still compared: the row then expects an item without a check mark.
        std::optional<bool> checked = std::nullopt;
    };
    const auto none = [](MenuInputs&) {};
    const Case cases[] = {
        {"no window yet: a new tab creates the main window", "new-tab", [](MenuInputs& in) { in = MenuInputs{}; }, true,
         "terminal.tab.new.terminal"},
        {"no window yet: close reads Close and is off", "close-tab", [](MenuInputs& in) { in = MenuInputs{}; }, false,
         "action.close"},
        {"new tab without capacity", "new-tab", [](MenuInputs& in) { in.newTabTargetCanAddTab = false; }, false},
        {"new tab while a sheet is up", "new-tab", [](MenuInputs& in) { in.newTabTargetHasSheet = true; }, false},
        {"new tab in a browser tool", "new-tab",
         [](MenuInputs& in) {
             // The capacity is taken away together with opening the browser tool. The item can
             // then be enabled only because the tool's own pages decide it, and the title has to
             // change with it.
             in.browserTabs = 1;
             in.newTabTargetCanAddTab = false;
         },
         true, "browser.tab.new"},
        {"close a shell tab", "close-tab", none, true, "terminal.tab.close"},
        {"close on the home page", "close-tab", [](MenuInputs& in) { in.activeWorkspaceTabs.reset(); }, true,
         "action.close"},
        {"close with a sheet up", "close-tab", [](MenuInputs& in) { in.currentWindowHasSheet = true; }, false},
        {"close in a sheet", "close-tab", [](MenuInputs& in) { in.currentWindowIsSheet = true; }, false},
        {"close a one-page browser tool", "close-tab", [](MenuInputs& in) { in.browserTabs = 1; }, true,
         "action.close"},
        {"close a two-page browser tool", "close-tab", [](MenuInputs& in) { in.browserTabs = 2; }, true,
         "browser.tab.close"},
        {"next tab with two tabs", "next-tab", none, true},
        {"next tab with one tab", "next-tab", [](MenuInputs& in) { in.activeWorkspaceTabs = 1; }, false},
        {"previous tab on the home page", "previous-tab", [](MenuInputs& in) { in.activeWorkspaceTabs.reset(); },
         false},
        {"copy without a selection", "copy", none, false},
        {"copy with a selection", "copy", [](MenuInputs& in) { in.hasTextSelection = true; }, true},
        {"copy in a settings field", "copy",
         [](MenuInputs& in) {
             // The terminal gives up the focus here, so the enabled copy can come only from the
             // text field. The row after this one drops the focus without a field and expects the
             // item to be off.
             in.focusedDisplay = false;
             in.fieldCanCopy = true;
         },
         true},
        {"copy with nothing focused", "copy", [](MenuInputs& in) { in.focusedDisplay = false; }, false},
        {"select all in a terminal", "select-all", none, true},
        {"paste text", "paste", [](MenuInputs& in) { in.clipboardHasText = true; }, true},
        {"paste an empty clipboard", "paste", none, false},
        {"paste into a terminal that is not ready", "paste",
         [](MenuInputs& in) {
             in.clipboardHasText = true;
             // Text is on the clipboard, which is enough in the row "paste text", so the refusal
             // comes from the surface alone.
             in.surfaceReady = false;
         },
         false},
        {"paste an image into a live shell", "paste", [](MenuInputs& in) { in.clipboardHasImage = true; }, true},
        {"paste an image during an upload", "paste",
         [](MenuInputs& in) {
             in.clipboardHasImage = true;
             // The same image is accepted by the live shell in the row before; the running upload
             // is the one difference.
             in.uploadingImage = true;
         },
         false},
        {"paste an image into a shell that ended", "paste",
         [](MenuInputs& in) {
             in.clipboardHasImage = true;
             // The surface stays ready, which shows that an image needs a live display in addition
             // to a ready surface.
             in.displayLive = false;
         },
         false},
        {"paste an image into a tool tab", "paste",
         [](MenuInputs& in) {
             in.clipboardHasImage = true;
             in.selectedTab = Tab::tool;
         },
         false},
        {"paste an image into a remote tab that takes images", "paste",
         [](MenuInputs& in) {
             in.clipboardHasImage = true;
             in.selectedTab = Tab::remote;
             // A remote tab takes an image only with this flag. The next row is the same without
             // it and expects the item to be off, while a local shell gets by without the flag.
             in.imagePasteTarget = true;
         },
         true},
        {"paste an image into a remote tab that does not", "paste",
         [](MenuInputs& in) {
             in.clipboardHasImage = true;
             in.selectedTab = Tab::remote;
         },
         false},
        {"paste an image with no active workspace", "paste",
         [](MenuInputs& in) {
             in.clipboardHasImage = true;
             // Resetting the optional means that no workspace is on its terminal page, which
             // differs from a workspace with zero tabs. The focused terminal and its local tab
             // remain set, yet the image is refused.
             in.activeWorkspaceTabs.reset();
         },
         false},
        {"larger at 31", "text-larger", [](MenuInputs& in) { in.fontSize = 31; }, true},
        {"larger at 32", "text-larger", [](MenuInputs& in) { in.fontSize = 32; }, false},
        {"smaller at 5", "text-smaller", [](MenuInputs& in) { in.fontSize = 5; }, true},
        {"smaller at 4", "text-smaller", [](MenuInputs& in) { in.fontSize = 4; }, false},
        {"larger without a terminal", "text-larger", [](MenuInputs& in) { in.activeHasSelectedDisplay = false; },
         false},
        {"find in a terminal", "find", none, true},
        {"find in a browser page with an address", "find-next",
         [](MenuInputs& in) {
             // With a browser tool selected, the find items depend on the page's address and no
             // longer on the terminal, which the baseline still has selected. The next row leaves
             // the address out and expects the item to be off.
             in.browserTabs = 1;
             in.browserPageHasAddress = true;
         },
         true},
        {"find in a browser page without one", "find-previous", [](MenuInputs& in) { in.browserTabs = 1; }, false},
        {"clear on the settings page", "clear", [](MenuInputs& in) { in.activeWorkspaceTabs.reset(); }, false},
        {"scroll to the top of a terminal", "scroll-top", none, true},
        {"actual size without a terminal", "text-actual-size",
         [](MenuInputs& in) { in.activeHasSelectedDisplay = false; }, false},
        {"screen lock prevention on", "toggle-screen-lock-prevention",
         [](MenuInputs& in) { in.displayAwakeEnabled = true; }, true, std::nullopt, true},
        {"closed lid while keep-awake is off", "toggle-keep-awake-with-lid-closed",
         [](MenuInputs& in) { in.keepAwakeWithLidClosed = true; }, false, std::nullopt, false},
        {"closed lid while keep-awake is on", "toggle-keep-awake-with-lid-closed",
         [](MenuInputs& in) {
             // The lid item is checked only when both settings are on. In the row before, the lid
             // setting alone is stored as true, and the item still has to read unchecked and
             // disabled.
             in.displayAwakeEnabled = true;
             in.keepAwakeWithLidClosed = true;
         },
         true, std::nullopt, true},
        {"any other action", "home", [](MenuInputs& in) { in = MenuInputs{}; }, true},
    };
    for (const auto& c : cases) {
        // The baseline is built afresh for each row, so one row's change cannot leak into the next
        // and the order of the rows does not matter.
        auto in = terminalPage();
        c.change(in);
        const auto state = validateMenuItem(c.action, in);
        EXPECT_EQ(state.enabled, c.enabled) << c.name;
        if (c.title) {
            EXPECT_EQ(state.titleKey, c.title) << c.name;
        }
        // Two optionals are compared, so a check mark on an item that should have none fails, just
        // as a wrong value does.
        EXPECT_EQ(state.checked, c.checked) << c.name;
    }
}

// Both directions are tested: the combinations that must run an action, and the plain Ctrl
// combinations that must yield nothing, so that for example Ctrl+C still reaches the shell as an
// interrupt.
TEST(MainMenu, keysLeavePlainControlToTheShell) {
    const unsigned ctrl = GDK_CONTROL_MASK, shift = GDK_SHIFT_MASK, alt = GDK_ALT_MASK;
    struct Case {
        unsigned keyval, modifiers;
        std::optional<std::string> action;
    };
    // T is listed in both cases because Caps Lock turns the letter that arrives with Shift held
    // into the small one. Shift+Tab arrives as ISO_Left_Tab, a key value of its own, so the
    // previous-tab key has to be matched under that name.
    const Case cases[] = {
        {GDK_KEY_T, ctrl | shift, "new-tab"},
        {GDK_KEY_t, ctrl | shift, "new-tab"},
        {GDK_KEY_W, ctrl | shift, "close-tab"},
        {GDK_KEY_W, ctrl | shift | alt, "close-window"},
        {GDK_KEY_N, ctrl | shift, "new-window"},
        {GDK_KEY_Q, ctrl | shift, "quit"},
        {GDK_KEY_C, ctrl | shift, "copy"},
        {GDK_KEY_V, ctrl | shift, "paste"},
        {GDK_KEY_G, ctrl | shift | alt, "find-previous"},
        {GDK_KEY_Z, ctrl | shift | alt, "redo"},
        {GDK_KEY_plus, ctrl | shift, "text-larger"},
        {GDK_KEY_equal, ctrl, "text-larger"},
        {GDK_KEY_minus, ctrl, "text-smaller"},
        {GDK_KEY_0, ctrl, "text-actual-size"},
        {GDK_KEY_comma, ctrl, "settings"},
        {GDK_KEY_Tab, ctrl, "next-tab"},
        {GDK_KEY_ISO_Left_Tab, ctrl | shift, "previous-tab"},
        {GDK_KEY_F11, 0, "fullscreen"},
        // Plain Ctrl keys are the shell's.
        {GDK_KEY_c, ctrl, std::nullopt},
        {GDK_KEY_w, ctrl, std::nullopt},
        {GDK_KEY_t, ctrl, std::nullopt},
        {GDK_KEY_q, ctrl, std::nullopt},
        {GDK_KEY_z, ctrl, std::nullopt},
        {GDK_KEY_a, ctrl, std::nullopt},
        {GDK_KEY_2, alt, std::nullopt},  // the window's own: a tab by number
        {GDK_KEY_Tab, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(actionForKey(c.keyval, c.modifiers), c.action) << gdk_keyval_name(c.keyval) << " " << c.modifiers;
}

// The layout and the validation name their actions separately, and this test ties the two
// together: a validated action without an item in the menu fails here.
TEST(MainMenu, everyValidatedItemIsInTheMenuAndTheUnixLessItemsAreNot) {
    std::set<std::string> actions;
    // The layout writes names as "app.copy" and the validation as "copy", so four characters are
    // cut off. Separators have an empty action and must be skipped first, since substr(4) throws
    // on an empty string.
    for (const auto& menu : mainMenuLayout())
        for (const auto& item : menu.items)
            if (!item.action.empty()) actions.insert(item.action.substr(4));
    for (const auto& name : validatedActions()) EXPECT_TRUE(actions.contains(name)) << name;
    for (const char* missing : {"services", "hide", "hide-others", "show-all"}) EXPECT_FALSE(actions.contains(missing));
    GMenu* bar = buildMainMenu("VEXA");
    EXPECT_EQ(g_menu_model_get_n_items(G_MENU_MODEL(bar)), int(mainMenuLayout().size()));
    // This call takes the full action name with its "app." prefix, unlike validateMenuItem() and
    // actionForKey(), which work without it.
    setMenuItemTitle(bar, "app.close-tab", "Close");
    // The item is found by position: second menu, first section, third item. Moving the close item
    // in the layout therefore means changing these indexes too. Both links come back as new
    // references, which are released at the end.
    GMenuModel* shell = g_menu_model_get_item_link(G_MENU_MODEL(bar), 1, G_MENU_LINK_SUBMENU);
    GMenuModel* section = g_menu_model_get_item_link(shell, 0, G_MENU_LINK_SECTION);
    gchar* label = nullptr;
    // The "s" format hands out a copy of the string, so the label has to be freed here.
    ASSERT_TRUE(g_menu_model_get_item_attribute(section, 2, G_MENU_ATTRIBUTE_LABEL, "s", &label));
    EXPECT_STREQ(label, "Close");
    g_free(label);
    g_object_unref(section);
    g_object_unref(shell);
    g_object_unref(bar);
}

// Japanese pages sit directly under the site root. German stands for a language without pages of
// its own and gets the English ones under "en/", and so does an unset language.
TEST(MainMenu, sitePagesFollowTheLanguage) {
    EXPECT_EQ(siteURL("docs/", "ja"), std::string(kSiteRoot) + "docs/");
    EXPECT_EQ(siteURL("docs/", "de"), std::string(kSiteRoot) + "en/docs/");
    EXPECT_EQ(siteURL("privacy/", std::nullopt), std::string(kSiteRoot) + "en/privacy/");
}

}  // namespace
}  // namespace vexa::app::views
