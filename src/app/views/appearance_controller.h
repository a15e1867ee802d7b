#pragma once
// Applies "vexa.appearance.scheme" to GTK: the dark or light theme variant, and the palette of the current
// look under the views' one style sheet (ui/style_sheet.h). "system" follows the
// desktop's color-scheme setting through the settings portal when one answers, else light.
#include <gio/gio.h>
#include <gtkmm.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/signal.h"
#include "base/user_defaults.h"
#include "ui/appearance.h"

namespace vexa::app::views {

class AppearanceController {
public:
    // `bus` is the session bus of the portal, or null.
    AppearanceController(std::shared_ptr<UserDefaults> preferences, GDBusConnection* bus);
    ~AppearanceController();
    AppearanceController(const AppearanceController&) = delete;
    AppearanceController& operator=(const AppearanceController&) = delete;

    // Installs the styles on the default display and applies the setting; follows it from then on.
    void start();
    bool isDark() const { return dark_; }
    // The desktop's own look, whatever this application's setting: what its panel, and the status icon
    // on it, are drawn in.
    bool desktopIsDark() const { return desktopScheme_ == 1u; }
    // Emitted when the desktop's look turns dark or light.
    Signal<> desktopLookChanged;
    // What the desktop prefers (0 none, 1 dark, 2 light), as the portal reports it.
    void setDesktopColorScheme(std::optional<std::uint32_t> scheme);

private:
    void apply();
    void readPortal();
    static void onPortalRead(GObject* source, GAsyncResult* result, gpointer self);
    static void onPortalChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                                GVariant* parameters, gpointer self);

    std::shared_ptr<UserDefaults> preferences_;
    GDBusConnection* bus_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    unsigned portalSignal_ = 0;
    Glib::RefPtr<Gtk::CssProvider> provider_;
    std::optional<std::uint32_t> desktopScheme_;
    std::optional<bool> appliedDark_;
    bool dark_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Subscription settingObservation_;
};

// The portal's value, unwrapped from the variants Read returns.
std::optional<std::uint32_t> colorSchemeFromVariant(GVariant* value);

}  // namespace vexa::app::views
