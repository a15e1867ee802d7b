/*
 * Shows an optional Boolean as a two-row picker, where row 0 is off and row 1 enabled. Picks go
 * out through `write`, and what is shown comes back in through `refresh`.
 */
#include "settings/views/browser_permission_control.h"

#include "base/strings.h"

namespace vexa::settings::views {

// The base class is built before `level_`, so its callback copies `write` while `level` is still
// whole; only then is `level` moved.
MacBrowserPermissionControl::MacBrowserPermissionControl(Level level)
    : MacPermissionPicker(localized("browser.title"), {localized("setting.off"), localized("setting.enabled")},
                          [write = level.write](int index) {
                              if (write && (index == 0 || index == 1)) write(index == 1);
                          }),
      level_(std::move(level)) {
    set_name("receive.browser");
    set_halign(Gtk::Align::START);
    if (level_.follow) changes_ = level_.follow([this] { refresh(); });
    refresh();
}

void MacBrowserPermissionControl::refresh() {
    const bool enabled = level_.read && level_.read() == true;
    setSelection(enabled ? 1 : 0);
    const std::string hint = localized(enabled ? "browser.level.enabled.hint" : "browser.level.off.hint");
    set_tooltip_text(hint);
    gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, hint.c_str(), -1);
}

}  // namespace vexa::settings::views
