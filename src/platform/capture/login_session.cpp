/*
 * Asks logind over the system bus about the current session, holds off idle sleep and reports
 * sleep and session changes. Requests are synchronous and treat failure as an absent answer, which
 * the methods turn into false, an empty result or a missing subscription. The session's object
 * path is looked up on first need and then shared by the activity check and the watch. A watch
 * holds its own reference to the bus, so the function that ends it may be called after the
 * LoginSession has gone.
 */
#include "platform/capture/login_session.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/glib/handles.h"

namespace vexa::platform::capture {

namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
// Each call blocks its thread for up to this long, so a check that makes several calls can take a
// multiple of it.
constexpr int timeoutMs = 3000;

using glib::VariantRef;

// A failed call is an absent reply; why it failed changes nothing here.
VariantRef call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* parameters,
                const GVariantType* reply) {
    // Without auto-start, a system where logind is not running gives an absent reply instead of
    // having it launched.
    return VariantRef::adopt(g_dbus_connection_call_sync(bus, service, path, interface, method, parameters, reply,
                                                         G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, nullptr));
}

VariantRef property(GDBusConnection* bus, const std::string& path, const char* name) {
    auto reply = call(bus, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", sessionInterface, name), G_VARIANT_TYPE("(v)"));
    if (!reply) return {};
    GVariant* value = nullptr;
    // The reply wraps the value in a variant; this unpacks it as a new reference, which the adopt
    // below takes over. Its type is whatever the service sent, so callers check it before reading.
    g_variant_get(reply.get(), "(v)", &value);
    return VariantRef::adopt(value);
}

// Shared by both signal handlers and the function that ends the watch, hence on the heap and freed
// by that function. A signal id of zero means there is no such subscription.
struct Watch {
    GDBusConnection* bus;
    guint sleepSignal = 0;
    guint sessionSignal = 0;
    std::function<void()> willSleep;
    std::function<void()> resigned;
    std::function<void()> activated;
    std::function<void()> woke;
};

}  // namespace

std::shared_ptr<LoginSession> LoginSession::connect() {
    // A connection of our own: the shared one ends the process when the bus goes away.
    const glib::CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    if (!address) return nullptr;
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address.get(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (!bus) return nullptr;
    // The new object takes over the connection's one reference, which its destructor gives back.
    return std::shared_ptr<LoginSession>(new LoginSession(bus));
}

LoginSession::LoginSession(GDBusConnection* bus) : bus_(bus) {}

LoginSession::~LoginSession() { g_object_unref(bus_); }

std::optional<std::string> LoginSession::sessionPath() {
    // Only a success is remembered; after a failure the next call asks again.
    if (sessionPath_) return sessionPath_;
    VariantRef reply;
    // An unset or empty variable falls back to looking the session up by this process's id.
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id)
        reply =
            call(bus_, managerPath, managerInterface, "GetSession", g_variant_new("(s)", id), G_VARIANT_TYPE("(o)"));
    else
        reply = call(bus_, managerPath, managerInterface, "GetSessionByPID", g_variant_new("(u)", guint32(getpid())),
                     G_VARIANT_TYPE("(o)"));
    if (!reply) return std::nullopt;
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    // The path points into the reply, so it is copied before the reply is released.
    sessionPath_ = path;
    return sessionPath_;
}

bool LoginSession::isConsoleSessionActive() {
    const auto path = sessionPath();
    if (!path) return false;
    // Starting values that fail the final test: a property that cannot be read counts against the
    // session, and so do those of an unexpected type.
    bool active = false, remote = true, seated = false, user = false;
    if (const auto held = property(bus_, *path, "Active")) {
        GVariant* value = held.get();
        active = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    }
    if (const auto held = property(bus_, *path, "Remote")) {
        GVariant* value = held.get();
        remote = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
    }
    if (const auto held = property(bus_, *path, "Seat")) {
        GVariant* value = held.get();
        // Seat is a pair of name and object path; a session without a seat has an empty name.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
            const gchar* seat = nullptr;
            g_variant_get(value, "(&s&o)", &seat, nullptr);
            seated = seat && *seat;
        }
    }
    if (const auto held = property(bus_, *path, "Class")) {
        GVariant* value = held.get();
        // Other classes, such as the login screen's "greeter", do not count as a user's session.
        user = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
               std::string(g_variant_get_string(value, nullptr)) == "user";
    }
    return active && !remote && seated && user;
}

// The inhibition lasts as long as the returned descriptor is open, so the caller owns it and ends
// the inhibition by closing it.
std::optional<int> LoginSession::inhibitIdleSleep(const std::string& why) {
    GUnixFDList* received = nullptr;
    const auto reply = VariantRef::adopt(g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, service, managerPath, managerInterface, "Inhibit",
        g_variant_new("(ssss)", "idle", "VEXA", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &received, nullptr, nullptr));
    const auto descriptors = glib::GObjectRef<GUnixFDList>::adopt(received);
    if (!reply) return std::nullopt;
    gint32 index = -1;
    // The "h" in the reply is an index into the descriptor list that came with the message, not a
    // descriptor.
    g_variant_get(reply.get(), "(h)", &index);
    int fd = -1;
    // The list hands out a duplicate, so the result stays open when the list is freed on return.
    if (descriptors) fd = g_unix_fd_list_get(descriptors.get(), index, nullptr);
    if (fd < 0) return std::nullopt;
    return fd;
}

// Handlers may be empty, and empty ones are skipped. The returned function has to be called to end
// the watch, and once only, since it frees the state.
std::function<void()> LoginSession::watch(std::function<void()> willSleep, std::function<void()> resigned,
                                          std::function<void()> activated, std::function<void()> woke) {
    auto* state =
        new Watch{bus_, 0, 0, std::move(willSleep), std::move(resigned), std::move(activated), std::move(woke)};
    // Balanced by the unref in the returned function; it keeps the bus alive for the unsubscribing
    // there.
    g_object_ref(bus_);
    state->sleepSignal = g_dbus_connection_signal_subscribe(
        bus_, service, managerInterface, "PrepareForSleep", managerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
            gboolean starting = FALSE;
            g_variant_get(parameters, "(b)", &starting);
            auto* watch = static_cast<Watch*>(data);
            // The signal comes twice: with true before the system sleeps and with false after it
            // wakes.
            if (starting && watch->willSleep) watch->willSleep();
            if (!starting && watch->woke) watch->woke();
        },
        state, nullptr);
    // With no session path there is nothing to follow for activity, and the watch reports sleep
    // and waking alone.
    if (const auto path = sessionPath()) {
        state->sessionSignal = g_dbus_connection_signal_subscribe(
            bus_, service, "org.freedesktop.DBus.Properties", "PropertiesChanged", path->c_str(), sessionInterface,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
                GVariant* changed = g_variant_get_child_value(parameters, 1);
                gboolean active = TRUE;
                // The signal also comes for other properties; one that carries just IdleHint
                // leaves told false, and neither handler runs.
                const bool told = g_variant_lookup(changed, "Active", "b", &active);
                g_variant_unref(changed);
                auto* watch = static_cast<Watch*>(data);
                if (told && !active && watch->resigned) watch->resigned();
                if (told && active && watch->activated) watch->activated();
            },
            state, nullptr);
    }
    // The bus takes a connection's messages in order: once a call made after the subscriptions is answered,
    // their match rules stand, and a change that follows this call is not missed.
    if (GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner",
                                                      g_variant_new("(s)", service), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr))
        g_variant_unref(reply);
    return [state] {
        // Both subscriptions end before the state is deleted, because their handlers read it.
        if (state->sleepSignal) g_dbus_connection_signal_unsubscribe(state->bus, state->sleepSignal);
        if (state->sessionSignal) g_dbus_connection_signal_unsubscribe(state->bus, state->sessionSignal);
        g_object_unref(state->bus);
        delete state;
    };
}

// Opens a connection for this one question and closes it again; without a system bus the answer is
// false.
bool isConsoleSessionActive() {
    auto session = LoginSession::connect();
    return session && session->isConsoleSessionActive();
}

}  // namespace vexa::platform::capture
