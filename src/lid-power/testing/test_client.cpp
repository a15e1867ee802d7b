// A caller of the lid power daemon on its own system bus connection, driven one line at a time:
//   hold | release         -> "true", "false" or "error <D-Bus error name>"
//   inhibit <who>          -> takes a logind block inhibitor of the daemon's kinds and keeps it: "ok" or "error ..."
// It starts by printing "ready <unique name>".
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

std::string errorText(GError* error) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    std::string text = std::string("error ") + (remote ? remote : error->message);
    g_free(remote);
    g_error_free(error);
    return text;
}

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        std::cout << errorText(error) << std::endl;
        return 1;
    }
    std::cout << "ready " << g_dbus_connection_get_unique_name(bus) << std::endl;
    std::vector<GUnixFDList*> inhibitors;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "hold" || line == "release") {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "dev.quenmor.vexa.LidPower", "/dev/quenmor/vexa/LidPower", "dev.quenmor.vexa.LidPower1", "SetHeld",
                g_variant_new("(b)", line == "hold"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
                &error);
            if (!reply) {
                std::cout << errorText(error) << std::endl;
                continue;
            }
            gboolean done = FALSE;
            g_variant_get(reply, "(b)", &done);
            g_variant_unref(reply);
            std::cout << (done ? "true" : "false") << std::endl;
        } else if (line.starts_with("inhibit ")) {
            GUnixFDList* fds = nullptr;
            GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
                bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
                g_variant_new("(ssss)", "handle-lid-switch:sleep:idle", line.substr(8).c_str(), "test", "block"),
                G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &fds, nullptr, &error);
            if (!reply) {
                std::cout << errorText(error) << std::endl;
                continue;
            }
            g_variant_unref(reply);
            inhibitors.push_back(fds);  // the descriptor stays open while the client runs
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    for (auto* fds : inhibitors)
        if (fds) g_object_unref(fds);
    g_object_unref(bus);
    return 0;
}
