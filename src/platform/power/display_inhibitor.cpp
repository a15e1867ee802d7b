/*
 * Takes and ends the inhibitions that keep the display awake, with blocking D-Bus calls. acquire()
 * asks the screen saver first and turns to logind only when the session bus or the screen saver is
 * not there. The cookie or descriptor it gets is stored in held_ under an identifier of our own,
 * and release() uses the stored kind to choose how to end it.
 */
#include "platform/power/display_inhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "base/debug_log.h"
#include "platform/power/bus.h"

namespace vexa::platform::power {

namespace {

// A screen saver that does not answer in this time fails with a timeout, which absent() does not
// count, so logind is not asked then.
constexpr int kCallTimeoutMs = 5000;

// An empty address must not reach busConnection() here, since that would give the system bus.
GDBusConnection* sessionConnection(const std::string& address, GError** error) {
    return address.empty() ? sessionBus(error) : busConnection(address, error);
}

// A screen saver that is simply not there: the idle lock of logind stands in.
bool absent(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

}  // namespace

// release() erases the entry before it calls the bus, so this loop ends even when the calls fail.
DisplayInhibitor::~DisplayInhibitor() {
    while (!held_.empty()) release(held_.begin()->first);
}

std::optional<std::uint32_t> DisplayInhibitor::acquire() {
    GError* error = nullptr;
    std::optional<std::variant<Cookie, Descriptor>> taken;
    // Stays true when the session bus cannot be reached at all, so logind is still tried.
    bool fallBack = true;
    if (GDBusConnection* session = sessionConnection(buses_.session, &error)) {
        GVariant* reply = g_dbus_connection_call_sync(
            session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
            "Inhibit", g_variant_new("(ss)", applicationName, reason), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, &error);
        if (reply) {
            guint32 cookie = 0;
            g_variant_get(reply, "(u)", &cookie);
            g_variant_unref(reply);
            taken = Cookie{cookie};
        } else {
            // A screen saver that refuses, with AccessDenied for example, is there, and its answer
            // stands.
            fallBack = absent(error);
        }
    }
    if (!taken && fallBack) {
        // GLib wants an empty error on entry; from here on the logged code is that of the logind
        // attempt.
        g_clear_error(&error);
        if (GDBusConnection* system = busConnection(buses_.system, &error)) {
            GUnixFDList* fds = nullptr;
            GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
                system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                "Inhibit", g_variant_new("(ssss)", "idle", applicationName, reason, "block"), G_VARIANT_TYPE("(h)"),
                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
            if (reply) {
                gint32 index = -1;
                g_variant_get(reply, "(h)", &index);
                g_variant_unref(reply);
                // The list hands out a duplicate that we own, so releasing the list below does not
                // drop the lock.
                const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
                if (fd >= 0) taken = Descriptor{fd};
                else if (!error) error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "no inhibitor descriptor");
            }
            if (fds) g_object_unref(fds);
        }
    }
    if (!taken) {
        const int code = error ? error->code : G_IO_ERROR_FAILED;
        g_clear_error(&error);
        DebugLogStore::log("host.display.keep-awake-failed code=" + std::to_string(code));
        return std::nullopt;
    }
    g_clear_error(&error);
    // Callers get this count and not the cookie, because a descriptor has none: two calls give 1
    // and 2.
    const std::uint32_t identifier = nextIdentifier_++;
    held_.emplace(identifier, *taken);
    return identifier;
}

void DisplayInhibitor::release(std::uint32_t identifier) {
    auto it = held_.find(identifier);
    if (it == held_.end()) return;
    // Copied, because erasing ends the life of the entry; once it is gone, a second release of the
    // same identifier does nothing.
    const auto inhibition = it->second;
    held_.erase(it);
    if (const auto* descriptor = std::get_if<Descriptor>(&inhibition)) {
        // logind ends the lock when its descriptor is closed, so no call is needed.
        close(descriptor->fd);
        return;
    }
    GError* error = nullptr;
    GDBusConnection* session = sessionConnection(buses_.session, &error);
    if (!session) {
        g_clear_error(&error);
        return;
    }
    // A screen saver that has gone away has dropped the inhibition already.
    GVariant* reply = g_dbus_connection_call_sync(session, "org.freedesktop.ScreenSaver",
                                                  "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                                  "UnInhibit", g_variant_new("(u)", std::get<Cookie>(inhibition).value),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
}

}  // namespace vexa::platform::power
