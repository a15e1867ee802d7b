#pragma once
// python3-dbusmock's notification daemon as a notice test reads and drives it over the session bus.
#include <gio/gio.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::e2e {

// One Notify call the daemon took: its summary, its action keys and labels (key, label, key, ...).
struct Shown {
    std::uint32_t id = 0;  // as the daemon numbers them, from 1
    std::string summary;
    std::vector<std::string> actions;
};

class Daemon {
public:
    explicit Daemon(GDBusConnection* bus) : bus_(bus) {}

    // Whether the daemon answers on the bus yet.
    bool answers() const {
        try {
            notifies();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    std::vector<Shown> notifies() const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
            "GetCalls", nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            const std::string why = error ? error->message : "no reply";
            if (error) g_error_free(error);
            throw std::runtime_error("the daemon's calls: " + why);
        }
        std::vector<Shown> out;
        GVariantIter* calls = nullptr;
        g_variant_get(reply, "(a(tsav))", &calls);
        guint64 time = 0;
        const gchar* method = nullptr;
        GVariantIter* args = nullptr;
        while (g_variant_iter_loop(calls, "(t&sav)", &time, &method, &args)) {
            if (std::string(method) != "Notify") continue;
            std::vector<GVariant*> values;
            GVariant* value = nullptr;
            while ((value = g_variant_iter_next_value(args))) {
                values.push_back(g_variant_get_variant(value));
                g_variant_unref(value);
            }
            Shown shown;
            if (values.size() >= 6) {
                shown.summary = g_variant_get_string(values[3], nullptr);
                gsize n = 0;
                const gchar** actions = g_variant_get_strv(values[5], &n);
                for (gsize i = 0; i < n; ++i) shown.actions.push_back(actions[i]);
                g_free(actions);
            }
            for (auto* v : values) g_variant_unref(v);
            shown.id = static_cast<std::uint32_t>(out.size() + 1);
            out.push_back(std::move(shown));
        }
        g_variant_iter_free(calls);
        g_variant_unref(reply);
        return out;
    }
    // The notices of one category (its name is in each action's key). A notice of an earlier step, such as
    // the pairing's, may still come from the broker once the app subscribes.
    std::vector<Shown> notifiesOf(const std::string& category) const {
        std::vector<Shown> out;
        for (auto& shown : notifies())
            for (std::size_t i = 0; i < shown.actions.size(); i += 2)
                if (shown.actions[i].find(category) != std::string::npos) {
                    out.push_back(shown);
                    break;
                }
        return out;
    }
    // The daemon reports the action of notification `id` (the daemon numbers them from 1) invoked.
    void invoke(std::uint32_t id, const std::string& key) const {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
        g_variant_builder_add(&args, "v", g_variant_new_string(key.c_str()));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
            "EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &args),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            const std::string why = error ? error->message : "no reply";
            if (error) g_error_free(error);
            throw std::runtime_error("the daemon's signal: " + why);
        }
        g_variant_unref(reply);
    }

private:
    GDBusConnection* bus_;
};

// The key of the button labelled `label`; empty when there is none.
inline std::string keyOf(const Shown& shown, const std::string& label) {
    for (std::size_t i = 0; i + 1 < shown.actions.size(); i += 2)
        if (shown.actions[i + 1] == label) return shown.actions[i];
    return {};
}

}  // namespace vexa::e2e
