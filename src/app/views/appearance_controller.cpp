/*
 * Decides whether the application is dark and puts that look on the display, from two inputs: the
 * stored appearance setting and the desktop's color scheme, which the settings portal reports over
 * D-Bus. Both inputs end in apply(), which resolves them to one flag and loads the matching
 * palette. The portal is asked once at the start and then followed through its change signal;
 * without a bus only the stored setting can change the result. Callbacks that may outlive the
 * controller are disarmed in the destructor.
 */
#include "app/views/appearance_controller.h"

#include "base/main_loop.h"
#include "ui/style_sheet.h"

namespace vexa::app::views {

namespace {
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
}  // namespace

// Unwraps one level per turn until it meets a uint32. A reply of (<<uint32 1>>) goes from the
// tuple to its single child, through two variants, and yields 1. Null, a string or a tuple of two
// values yields nullopt.
std::optional<std::uint32_t> colorSchemeFromVariant(GVariant* value) {
    if (!value) return std::nullopt;
    GVariant* current = g_variant_ref(value);
    // Read answers (v) holding a v holding the value; older portals add one more level.
    while (true) {
        if (g_variant_is_of_type(current, G_VARIANT_TYPE_UINT32)) {
            const std::uint32_t scheme = g_variant_get_uint32(current);
            g_variant_unref(current);
            return scheme;
        }
        GVariant* inner = nullptr;
        if (g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) {
            // Both ways of getting the inner value return a new reference, so the outer one can be
            // released before moving on; the loop holds exactly one reference at a time.
            inner = g_variant_get_variant(current);
        } else if (g_variant_is_container(current) && g_variant_n_children(current) == 1) {
            inner = g_variant_get_child_value(current, 0);
        }
        g_variant_unref(current);
        if (!inner) return std::nullopt;
        current = inner;
    }
}

AppearanceController::AppearanceController(std::shared_ptr<UserDefaults> preferences, GDBusConnection* bus)
    : preferences_(std::move(preferences)), bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr) {}

AppearanceController::~AppearanceController() {
    *alive_ = false;
    // Cancelling makes a pending read finish with an error, and onPortalRead then returns without
    // touching its `self` pointer, which is dangling by that time.
    if (cancellable_) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (bus_) {
        if (portalSignal_) g_dbus_connection_signal_unsubscribe(bus_, portalSignal_);
        g_object_unref(bus_);
    }
    if (provider_) {
        if (auto display = Gdk::Display::get_default())
            Gtk::StyleContext::remove_provider_for_display(display, provider_);
    }
}

// The provider must exist before apply() loads the palette into it. The final apply() doesn't wait
// for the portal: it shows a look at once, and the answer corrects it later if needed.
void AppearanceController::start() {
    ui::installStyles();
    provider_ = Gtk::CssProvider::create();
    if (auto display = Gdk::Display::get_default())
        Gtk::StyleContext::add_provider_for_display(display, provider_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    // The setting may be written on any thread; it is applied on the main thread.
    std::weak_ptr<bool> alive = alive_;
    // The posted closure can run after the controller is destroyed, so it checks the shared flag
    // on the main thread before using `this`.
    settingObservation_ = preferences_->changed().connect([this, alive](const std::string& key) {
        if (key != ui::kAppearanceSchemeKey.key) return;
        MainLoop::post([this, alive] {
            if (auto a = alive.lock(); a && *a) apply();
        });
    });
    if (bus_) {
        // Subscribed before the first read, so a change made in between isn't missed. The
        // namespace is matched against the signal's first argument, which leaves only the key to
        // check in the handler.
        portalSignal_ = g_dbus_connection_signal_subscribe(bus_, kPortalName, kSettingsInterface, "SettingChanged",
                                                           kPortalPath, kAppearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           &AppearanceController::onPortalChanged, this, nullptr);
        readPortal();
    }
    apply();
}

void AppearanceController::readPortal() {
    cancellable_ = g_cancellable_new();
    // Asynchronous, so a slow portal doesn't hold up the start; it fails after 3000 ms, or if the
    // reply isn't of type (v).
    g_dbus_connection_call(bus_, kPortalName, kPortalPath, kSettingsInterface, "Read",
                           g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 3000, cancellable_, &AppearanceController::onPortalRead, this);
}

void AppearanceController::onPortalRead(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        // Cancelled means the controller is gone; any other error means no portal: stay light.
        g_error_free(error);
        return;
    }
    static_cast<AppearanceController*>(self)->setDesktopColorScheme(colorSchemeFromVariant(reply));
    g_variant_unref(reply);
}

void AppearanceController::onPortalChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                                           GVariant* parameters, gpointer self) {
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // "&s" borrows the strings from `parameters`, while "v" hands over a new reference; that is
    // why only `value` is released.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (std::string_view(ns) == kAppearanceNamespace && std::string_view(key) == kColorSchemeKey)
        static_cast<AppearanceController*>(self)->setDesktopColorScheme(colorSchemeFromVariant(value));
    g_variant_unref(value);
}

void AppearanceController::setDesktopColorScheme(std::optional<std::uint32_t> scheme) {
    // Taken before the new scheme is stored, to tell a real flip from a repeated value. The signal
    // goes out after apply(), so listeners find the palette already updated, and it follows the
    // desktop's look even if the application's own stays the same.
    const bool wasDark = desktopIsDark();
    desktopScheme_ = scheme;
    apply();
    if (desktopIsDark() != wasDark) desktopLookChanged.emit();
}

void AppearanceController::apply() {
    dark_ = ui::resolvesToDark(ui::storedAppearance(*preferences_), desktopScheme_);
    // The portal and the settings can report without changing the outcome; returning here avoids
    // parsing the same CSS again and restyling every widget.
    if (appliedDark_ == dark_) return;
    appliedDark_ = dark_;
    if (auto settings = Gtk::Settings::get_default()) settings->property_gtk_application_prefer_dark_theme() = dark_;
    if (provider_) provider_->load_from_data(ui::paletteCSS(dark_));
}

}  // namespace vexa::app::views
