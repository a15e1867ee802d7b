#include "platform/capture/login_session.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>

namespace vexa::platform::capture {

namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr int timeoutMs = 3000;

GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* parameters,
               const GVariantType* reply) {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus, service, path, interface, method, parameters, reply,
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
    if (error) g_error_free(error);
    return result;
}

GVariant* property(GDBusConnection* bus, const std::string& path, const char* name) {
    GVariant* reply = call(bus, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", sessionInterface, name), G_VARIANT_TYPE("(v)"));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

struct Watch {
    GDBusConnection* bus;
    guint sleepSignal = 0;
    guint sessionSignal = 0;
    std::function<void()> willSleep;
    std::function<void()> resigned;
};

}  // namespace

std::shared_ptr<LoginSession> LoginSession::connect() {
    // A connection of our own: the shared one ends the process when the bus goes away.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (error) g_error_free(error);
    if (!address) return nullptr;
    error = nullptr;
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    g_free(address);
    if (error) g_error_free(error);
    if (!bus) return nullptr;
    return std::shared_ptr<LoginSession>(new LoginSession(bus));
}

LoginSession::LoginSession(GDBusConnection* bus) : bus_(bus) {}

LoginSession::~LoginSession() { g_object_unref(bus_); }

std::optional<std::string> LoginSession::sessionPath() {
    if (sessionPath_) return sessionPath_;
    GVariant* reply = nullptr;
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id)
        reply =
            call(bus_, managerPath, managerInterface, "GetSession", g_variant_new("(s)", id), G_VARIANT_TYPE("(o)"));
    else
        reply = call(bus_, managerPath, managerInterface, "GetSessionByPID", g_variant_new("(u)", guint32(getpid())),
                     G_VARIANT_TYPE("(o)"));
    if (!reply) return std::nullopt;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    sessionPath_ = path;
    g_variant_unref(reply);
    return sessionPath_;
}

bool LoginSession::isConsoleSessionActive() {
    const auto path = sessionPath();
    if (!path) return false;
    bool active = false, remote = true, seated = false, user = false;
    if (GVariant* value = property(bus_, *path, "Active")) {
        active = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
    }
    if (GVariant* value = property(bus_, *path, "Remote")) {
        remote = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
        g_variant_unref(value);
    }
    if (GVariant* value = property(bus_, *path, "Seat")) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
            const gchar* seat = nullptr;
            g_variant_get(value, "(&s&o)", &seat, nullptr);
            seated = seat && *seat;
        }
        g_variant_unref(value);
    }
    if (GVariant* value = property(bus_, *path, "Class")) {
        user = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
               std::string(g_variant_get_string(value, nullptr)) == "user";
        g_variant_unref(value);
    }
    return active && !remote && seated && user;
}

std::optional<int> LoginSession::inhibitIdleSleep(const std::string& why) {
    GError* error = nullptr;
    GUnixFDList* descriptors = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, service, managerPath, managerInterface, "Inhibit",
        g_variant_new("(ssss)", "idle", "VEXA", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &descriptors, nullptr, &error);
    if (error) g_error_free(error);
    if (!reply) return std::nullopt;
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (descriptors) {
        fd = g_unix_fd_list_get(descriptors, index, nullptr);
        g_object_unref(descriptors);
    }
    if (fd < 0) return std::nullopt;
    return fd;
}

std::function<void()> LoginSession::watch(std::function<void()> willSleep, std::function<void()> resigned) {
    auto* state = new Watch{bus_, 0, 0, std::move(willSleep), std::move(resigned)};
    g_object_ref(bus_);
    state->sleepSignal = g_dbus_connection_signal_subscribe(
        bus_, service, managerInterface, "PrepareForSleep", managerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
            gboolean starting = FALSE;
            g_variant_get(parameters, "(b)", &starting);
            auto* watch = static_cast<Watch*>(data);
            if (starting && watch->willSleep) watch->willSleep();
        },
        state, nullptr);
    if (const auto path = sessionPath()) {
        state->sessionSignal = g_dbus_connection_signal_subscribe(
            bus_, service, "org.freedesktop.DBus.Properties", "PropertiesChanged", path->c_str(), sessionInterface,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
                GVariant* changed = g_variant_get_child_value(parameters, 1);
                gboolean active = TRUE;
                const bool told = g_variant_lookup(changed, "Active", "b", &active);
                g_variant_unref(changed);
                auto* watch = static_cast<Watch*>(data);
                if (told && !active && watch->resigned) watch->resigned();
            },
            state, nullptr);
    }
    return [state] {
        if (state->sleepSignal) g_dbus_connection_signal_unsubscribe(state->bus, state->sleepSignal);
        if (state->sessionSignal) g_dbus_connection_signal_unsubscribe(state->bus, state->sessionSignal);
        g_object_unref(state->bus);
        delete state;
    };
}

bool isConsoleSessionActive() {
    auto session = LoginSession::connect();
    return session && session->isConsoleSessionActive();
}

}  // namespace vexa::platform::capture
