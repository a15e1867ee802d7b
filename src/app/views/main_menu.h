#pragma once
// The menu bar (a GMenu of application actions), the keys that reach those actions before the focused
// terminal sees them, and the enablement of every item, recomputed as a GAction state whenever one of
// its inputs changes. Plain Ctrl keys always reach the shell: the application's keys use Ctrl+Shift,
// Ctrl+Shift+Alt, Alt with a digit, Ctrl with "+", "-", "0" or ",", Ctrl+Tab and F11.
#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::app::views {

// One item of the menu bar: its title key, its action ("app.<name>") and its keys (GTK accelerators).
struct MenuItemSpec {
    std::string titleKey;  // empty for a separator
    std::string action;
    std::vector<std::string> keys;
    bool takesDisplayName = false;
};
struct MenuLayout {
    std::string titleKey;  // empty: the application menu, titled with the display name
    std::vector<MenuItemSpec> items;
};
const std::vector<MenuLayout>& mainMenuLayout();

// What the enablement of the items depends on, read from the windows, the terminal and the clipboard.
struct MenuInputs {
    enum class TabKind { none, local, remote, tool };

    // The current window (key, else active, else frontmost shown).
    bool currentWindowExists = false;
    bool currentWindowHasSheet = false;
    bool currentWindowIsSheet = false;
    bool currentWindowClosable = true;
    // The target of a new tab (the current workspace window, else the main window).
    bool newTabTargetExists = false;
    bool newTabTargetHasSheet = false;
    bool newTabTargetCanAddTab = false;
    // The selected browser tool's pages, when a browser tool tab is selected.
    std::optional<int> browserTabs;
    bool browserPageHasAddress = false;
    // The current workspace window on its terminal page without a sheet.
    std::optional<int> activeWorkspaceTabs;
    bool activeHasSelectedDisplay = false;
    TabKind selectedTab = TabKind::none;
    // The terminal that has the keyboard focus.
    bool focusedDisplay = false;
    bool hasTextSelection = false;
    bool surfaceReady = false;
    bool displayLive = false;
    bool uploadingImage = false;
    bool imagePasteTarget = false;
    // A focused text field that does the plain action itself.
    bool fieldCanCopy = false;
    bool fieldCanPaste = false;
    bool fieldCanSelectAll = false;
    // The clipboard's formats.
    bool clipboardHasImage = false;
    bool clipboardHasText = false;
    std::int64_t fontSize = 13;
    bool displayAwakeEnabled = false;
    bool keepAwakeWithLidClosed = false;
};

struct MenuItemState {
    bool enabled = true;
    std::optional<std::string> titleKey;  // set where the title follows the state
    std::optional<bool> checked;
};

// The validation of one item by its action name (without "app.").
MenuItemState validateMenuItem(std::string_view action, const MenuInputs& inputs);

// The action names whose state the validation decides.
const std::vector<std::string>& validatedActions();

// The action (without "app.") that a key press with these modifiers (Shift, Control, Alt, Super) runs.
std::optional<std::string> actionForKey(unsigned keyval, unsigned modifiers);

// Builds the menu bar; `displayName` goes into the titles that take it. Owned by the caller.
GMenu* buildMainMenu(const std::string& displayName);

// Rewrites an item's title in the built menu (the new-tab and close items follow the state).
void setMenuItemTitle(GMenu* menuBar, const std::string& action, const std::string& title);

}  // namespace vexa::app::views
