/*
 * Describes the main menu in one static table and derives both the menu model and the keyboard
 * lookup from it, so an item or shortcut entered there reaches both. Whether an action is enabled,
 * and which title and check mark it has, is worked out separately from a snapshot of inputs,
 * without touching GTK. A title that changes later is written into the built model by searching
 * for its action. The table and the title change use full action names such as "app.copy", while
 * validation and key lookup use the bare "copy".
 */
#include "app/views/main_menu.h"

#include <gtk/gtk.h>

#include "base/strings.h"

namespace vexa::app::views {

// Built on the first call and kept for the life of the program, so the reference stays valid. An
// item without a title key, written {}, separates two sections, and a menu without one is titled
// with the display name. The first shortcut of an item is the one the menu shows; the rest are
// only matched by actionForKey.
const std::vector<MenuLayout>& mainMenuLayout() {
    // A shortcut may appear only once, since actionForKey returns the first match in table order.
    // Copy sits on Ctrl+Shift+C, so plain Ctrl+C matches nothing here.
    static const std::vector<MenuLayout> menus = {
        {"",
         {{"menu.about.app", "app.about", {}, true},
          {},
          {"menu.settings", "app.settings", {"<Control>comma"}},
          {},
          {"menu.quit.app", "app.quit", {"<Control><Shift>q"}, true}}},
        {"terminal.shell",
         {{"menu.window.new", "app.new-window", {"<Control><Shift>n"}},
          {"terminal.tab.new.terminal", "app.new-tab", {"<Control><Shift>t"}},
          {"terminal.tab.close", "app.close-tab", {"<Control><Shift>w"}},
          {"menu.window.close", "app.close-window", {"<Control><Shift><Alt>w"}},
          {},
          {"terminal.tab.show.next", "app.next-tab", {"<Control>Tab"}},
          {"terminal.tab.show.previous", "app.previous-tab", {"<Control><Shift>Tab", "<Control><Shift>ISO_Left_Tab"}}}},
        {"action.edit",
         {{"action.undo", "app.undo", {"<Control><Shift>z"}},
          {"menu.edit.redo", "app.redo", {"<Control><Shift><Alt>z"}},
          {},
          {"action.cut", "app.cut", {"<Control><Shift>x"}},
          {"action.copy", "app.copy", {"<Control><Shift>c"}},
          {"action.paste", "app.paste", {"<Control><Shift>v"}},
          {"menu.edit.select.all", "app.select-all", {"<Control><Shift>a"}},
          {},
          {"search.find", "app.find", {"<Control><Shift>f"}},
          {"search.next", "app.find-next", {"<Control><Shift>g"}},
          {"search.previous", "app.find-previous", {"<Control><Shift><Alt>g"}},
          {},
          {"terminal.clear", "app.clear", {"<Control><Shift>k"}}}},
        {"menu.view",
         {{"terminal.text.larger", "app.text-larger", {"<Control>plus", "<Control>equal", "<Control>KP_Add"}},
          {"terminal.text.smaller", "app.text-smaller", {"<Control>minus", "<Control>KP_Subtract"}},
          {"terminal.text.actual.size", "app.text-actual-size", {"<Control>0", "<Control>KP_0"}},
          {},
          {"terminal.scroll.top", "app.scroll-top", {}},
          {"terminal.scroll.bottom", "app.scroll-bottom", {}},
          {},
          {"menu.window.enter.full.screen", "app.fullscreen", {"F11"}}}},
        {"menu.window.title",
         {{"menu.window.minimize", "app.minimize", {"<Control><Shift>m"}},
          {"menu.window.zoom", "app.zoom", {}},
          {},
          {"home.open", "app.home", {}},
          {"terminal.open", "app.terminal", {}},
          {"menu.window.bring.all.to.front", "app.bring-all-to-front", {}}}},
        {"menu.help",
         {{"about.support", "app.support", {}},
          {"about.privacy", "app.privacy", {}},
          {"about.licenses", "app.licenses", {}}}},
    };
    return menus;
}

// The names carry no "app." prefix because validateMenuItem compares them without it. A name added
// here needs a branch there, or it gets the default state.
const std::vector<std::string>& validatedActions() {
    static const std::vector<std::string> names = {
        "new-tab",          "close-tab",   "next-tab",      "previous-tab", "copy",      "paste",
        "select-all",       "text-larger", "text-smaller",  "find",         "find-next", "find-previous",
        "text-actual-size", "scroll-top",  "scroll-bottom", "clear"};
    return names;
}

// The result holds the enabled flag, an optional title key and an optional check mark; an empty
// optional means there is nothing to say about that part.
MenuItemState validateMenuItem(std::string_view action, const MenuInputs& in) {
    const bool browser = in.browserTabs.has_value();
    const bool active = in.activeWorkspaceTabs.has_value();
    // Guards the optional tab count: it is dereferenced below only after this has been tested.
    const bool display = active && in.activeHasSelectedDisplay;
    if (action == "toggle-screen-lock-prevention") return {true, std::nullopt, in.displayAwakeEnabled};
    // While the display isn't kept awake this item is both disabled and unchecked, even if
    // keepAwakeWithLidClosed is set.
    if (action == "toggle-keep-awake-with-lid-closed")
        return {in.displayAwakeEnabled, std::nullopt, in.displayAwakeEnabled && in.keepAwakeWithLidClosed};
    if (action == "new-tab") {
        if (browser) return {true, "browser.tab.new", std::nullopt};
        // Without a target window the item stays enabled. An existing target must have no sheet
        // open and be able to take another tab.
        const bool enabled = !in.newTabTargetExists || (!in.newTabTargetHasSheet && in.newTabTargetCanAddTab);
        return {enabled, "terminal.tab.new.terminal", std::nullopt};
    }
    if (action == "close-tab") {
        // With two browser tabs the title speaks of closing a tab, with one it is the plain close.
        // The workspace case below already names the tab when there is one.
        if (browser) return {true, *in.browserTabs >= 2 ? "browser.tab.close" : "action.close", std::nullopt};
        const bool enabled =
            in.currentWindowExists && !in.currentWindowHasSheet && !in.currentWindowIsSheet && in.currentWindowClosable;
        return {enabled, active && *in.activeWorkspaceTabs >= 1 ? "terminal.tab.close" : "action.close", std::nullopt};
    }
    if (action == "next-tab" || action == "previous-tab") return {active && *in.activeWorkspaceTabs >= 2, {}, {}};
    if (action == "copy") return {in.focusedDisplay ? in.hasTextSelection : in.fieldCanCopy, {}, {}};
    if (action == "select-all") return {in.focusedDisplay || in.fieldCanSelectAll, {}, {}};
    if (action == "paste") {
        if (!in.focusedDisplay) return {in.fieldCanPaste, {}, {}};
        if (!in.surfaceReady) return {false, {}, {}};
        // An image takes precedence over text. With both on the clipboard and a tool tab selected,
        // paste is disabled although there is text.
        if (!in.clipboardHasImage) return {in.clipboardHasText, {}, {}};
        if (!active) return {false, {}, {}};
        switch (in.selectedTab) {
            case MenuInputs::TabKind::local:
                return {in.displayLive && !in.uploadingImage, {}, {}};
            case MenuInputs::TabKind::remote:
                return {in.imagePasteTarget, {}, {}};
            case MenuInputs::TabKind::tool:
            case MenuInputs::TabKind::none:
                return {false, {}, {}};
        }
        // Reached only by a value outside the listed enumerators, since each case above returns.
        return {false, {}, {}};
    }
    // At size 31 the text can still grow, at 32 it can't. The line below allows shrinking at 5 but
    // no longer at 4.
    if (action == "text-larger") return {display && in.fontSize < 32, {}, {}};
    if (action == "text-smaller") return {display && in.fontSize >= 5, {}, {}};
    if (action == "find" || action == "find-next" || action == "find-previous")
        return {browser ? in.browserPageHasAddress : display, {}, {}};
    if (action == "text-actual-size" || action == "scroll-top" || action == "scroll-bottom" || action == "clear")
        return {display, {}, {}};
    return {};
}

std::optional<std::string> actionForKey(unsigned keyval, unsigned modifiers) {
    // Drops other state bits such as Caps Lock, which would otherwise make the exact comparison
    // below fail.
    const unsigned relevant = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK;
    const unsigned key = gdk_keyval_to_lower(keyval);
    modifiers &= relevant;
    for (const auto& menu : mainMenuLayout()) {
        for (const auto& item : menu.items) {
            for (const auto& accel : item.keys) {
                guint want = 0;
                GdkModifierType wantMods{};
                if (!gtk_accelerator_parse(accel.c_str(), &want, &wantMods)) continue;
                // A fresh copy for each accelerator, so Shift dropped for one is still there for
                // the next.
                unsigned have = modifiers;
                // A symbol typed with Shift ("+" on most layouts) matches its key without Shift.
                const bool letter = gdk_keyval_to_upper(want) != gdk_keyval_to_lower(want);
                // Ctrl+Shift with "+" arrives as plus with both modifiers; dropping Shift lets it
                // match "<Control>plus". Letters keep Shift as part of the shortcut. Tab does too,
                // or Ctrl+Shift+Tab could match the next-tab entry, which comes before
                // previous-tab in the table. F11 is no letter, so Shift+F11 also matches full
                // screen.
                if (!letter && want != GDK_KEY_Tab && want != GDK_KEY_ISO_Left_Tab && !(wantMods & GDK_SHIFT_MASK))
                    have &= ~unsigned(GDK_SHIFT_MASK);
                // Both keys are compared in lower case because Shift delivers "C" where the table
                // says "c". The modifiers must be equal, so Ctrl+Shift+Alt+W closes the window and
                // not the tab. The returned name starts after the dot; without a dot, npos + 1
                // wraps to 0 and the whole name is returned.
                if (gdk_keyval_to_lower(want) == key && (wantMods & relevant) == have)
                    return item.action.substr(item.action.find('.') + 1);
            }
        }
    }
    return std::nullopt;
}

namespace {

std::string itemTitle(const MenuItemSpec& item, const std::string& displayName) {
    return item.takesDisplayName ? localizedFormat(item.titleKey, {displayName}) : localized(item.titleKey);
}

// The caller owns the returned item and must release it.
GMenuItem* makeItem(const MenuItemSpec& item, const std::string& title) {
    GMenuItem* entry = g_menu_item_new(title.c_str(), item.action.c_str());
    if (!item.keys.empty()) g_menu_item_set_attribute(entry, "accel", "s", item.keys.front().c_str());
    return entry;
}

}  // namespace

// The caller owns the returned menu.
GMenu* buildMainMenu(const std::string& displayName) {
    GMenu* bar = g_menu_new();
    for (const auto& menu : mainMenuLayout()) {
        GMenu* content = g_menu_new();
        GMenu* section = g_menu_new();
        for (const auto& item : menu.items) {
            if (item.titleKey.empty()) {
                // A separator closes the current section and opens a new one. The parent menu
                // holds its own reference, so ours can be released straight away.
                g_menu_append_section(content, nullptr, G_MENU_MODEL(section));
                g_object_unref(section);
                section = g_menu_new();
                continue;
            }
            GMenuItem* entry = makeItem(item, itemTitle(item, displayName));
            g_menu_append_item(section, entry);
            g_object_unref(entry);
        }
        // The last section has no separator after it and is appended here. The first menu, with
        // two separators, ends up with three sections.
        g_menu_append_section(content, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        const std::string title = menu.titleKey.empty() ? displayName : localized(menu.titleKey);
        g_menu_append_submenu(bar, title.c_str(), G_MENU_MODEL(content));
        g_object_unref(content);
    }
    return bar;
}

namespace {

// Searches depth first and stops at the first item with this action. True means the item was
// found, even if its title needed no change.
bool replaceIn(GMenu* menu, const std::string& action, const std::string& title) {
    const int count = g_menu_model_get_n_items(G_MENU_MODEL(menu));
    for (int i = 0; i < count; ++i) {
        gchar* target = nullptr;
        if (g_menu_model_get_item_attribute(G_MENU_MODEL(menu), i, G_MENU_ATTRIBUTE_ACTION, "s", &target)) {
            const bool match = action == target;
            g_free(target);
            if (!match) continue;
            gchar* label = nullptr;
            g_menu_model_get_item_attribute(G_MENU_MODEL(menu), i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
            const bool same = label && title == label;
            g_free(label);
            // Leaves the model alone when the title is already right, so no change is signalled to
            // the views showing it.
            if (same) return true;
            // Items in a GMenu can't be edited in place. The copy keeps the action and the
            // shortcut, gets the new label and goes back to the same position. The loop's count
            // stays valid because the function returns right after.
            GMenuItem* entry = g_menu_item_new_from_model(G_MENU_MODEL(menu), i);
            g_menu_item_set_label(entry, title.c_str());
            g_menu_remove(menu, i);
            g_menu_insert_item(menu, i, entry);
            g_object_unref(entry);
            return true;
        }
        for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
            GMenuModel* child = g_menu_model_get_item_link(G_MENU_MODEL(menu), i, link);
            if (!child) continue;
            // Only a GMenu can be modified, so other models are passed over. The link came with a
            // reference of its own, released whether or not the item was found.
            const bool done = G_IS_MENU(child) && replaceIn(G_MENU(child), action, title);
            g_object_unref(child);
            if (done) return true;
        }
    }
    return false;
}

}  // namespace

// Expects the full action name, such as "app.close-tab", and a title ready for display, not a
// string key. An action that isn't in the menu changes nothing.
void setMenuItemTitle(GMenu* menuBar, const std::string& action, const std::string& title) {
    replaceIn(menuBar, action, title);
}

}  // namespace vexa::app::views
