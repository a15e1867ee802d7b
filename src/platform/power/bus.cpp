/*
 * Keeps open GDBus connections for reuse, one per address plus one for the session bus. Both
 * functions work alike: under its own mutex, each returns its cached connection while that is
 * open, and otherwise connects again and replaces the closed one. The mutex stays locked during
 * the blocking connect, so two threads asking at once get the same connection.
 */
#include "platform/power/bus.h"

#include <map>
#include <mutex>

namespace vexa::platform::power {

GDBusConnection* busConnection(const std::string& address, GError** error) {
    static std::mutex mutex;
    static std::map<std::string, GDBusConnection*> connections;
    std::lock_guard lock(mutex);
    if (auto it = connections.find(address); it != connections.end() && !g_dbus_connection_is_closed(it->second))
        return it->second;
    GDBusConnection* connection = nullptr;
    if (address.empty()) {
        connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    } else {
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, error);
    }
    if (!connection) return nullptr;
    // GLib ends the process by default when a shared bus connection closes; with this off, the
    // next call just connects again.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // Drops the reference held on the closed connection before its entry is overwritten.
    if (auto it = connections.find(address); it != connections.end()) g_object_unref(it->second);
    connections[address] = connection;
    return connection;
}

GDBusConnection* sessionBus(GError** error) {
    static std::mutex mutex;
    static GDBusConnection* connection = nullptr;
    std::lock_guard lock(mutex);
    if (connection && !g_dbus_connection_is_closed(connection)) return connection;
    if (connection) g_object_unref(connection);
    connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
    if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

}  // namespace vexa::platform::power
