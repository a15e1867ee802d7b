/*
 * Tells the permissions page whether an alert would reach the user, and hands it a way to open the
 * desktop's settings. readAlertsDisabled asks the GNOME setting first and goes to the session bus
 * only when that setting does not already say off. The answer comes through a callback from the
 * main loop on each path, so a caller can finish its own set-up before `done` runs. A failure
 * along the way is reported as alerts being disabled.
 */
#include "app/views/receive_banner.h"

#include <gio/gio.h>

#include <memory>

namespace vexa::app::views {

std::optional<bool> gnomeShowsBanners() {
    // Looked up first: a missing schema would abort the process.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications", TRUE);
    if (!schema) return std::nullopt;
    // GSettings also ends the process when a key is read that its schema lacks, so a schema
    // without this key counts as no answer.
    const bool hasKey = g_settings_schema_has_key(schema, "show-banners");
    g_settings_schema_unref(schema);
    if (!hasKey) return std::nullopt;
    GSettings* settings = g_settings_new("org.gnome.desktop.notifications");
    const bool shows = g_settings_get_boolean(settings, "show-banners");
    g_object_unref(settings);
    return shows;
}

namespace {

// Off, on a later turn: the caller always hears back after it returned.
void answerLater(std::function<void(bool)> done) {
    g_idle_add_once(
        [](gpointer data) {
            std::unique_ptr<std::function<void(bool)>> call(static_cast<std::function<void(bool)>*>(data));
            (*call)(true);
        },
        new std::function<void(bool)>(std::move(done)));
}

}  // namespace

void readAlertsDisabled(std::function<void(bool disabled)> done) {
    // An empty optional does not equal false, so only a definite off ends here. Both none and true
    // go on to ask the bus.
    if (gnomeShowsBanners() == false) {
        answerLater(std::move(done));
        return;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        answerLater(std::move(done));
        return;
    }
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool)>> call(static_cast<std::function<void(bool)>*>(data));
            GError* failure = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
            gboolean owned = FALSE;
            // A failed call leaves `reply` null and `owned` at FALSE, so an error gives the same
            // answer as a name without an owner: disabled.
            if (reply) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
            }
            g_clear_error(&failure);
            (*call)(!owned);
        },
        new std::function<void(bool)>(std::move(done)));
    // The pending call holds its own reference to the connection, so this one can be dropped
    // before the reply arrives.
    g_object_unref(bus);
}

std::function<void()> notificationSettingsOpener() {
    gchar* program = g_find_program_in_path("gnome-control-center");
    if (!program) return nullptr;
    std::string path = program;
    g_free(program);
    // The path is copied into the closure because `program` is already freed. `argv` points into
    // that copy, which lives through the spawn call.
    return [path] {
        const gchar* argv[] = {path.c_str(), "notifications", nullptr};
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                           &error))
            g_clear_error(&error);
    };
}

}  // namespace vexa::app::views
