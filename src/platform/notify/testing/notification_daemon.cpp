/*
 * Runs a mock notification server as a child process and talks to it over D-Bus. The constructor
 * spawns it and polls for its bus name; after that, each query fetches the mock's whole call log
 * again through calls and filters it, so results accumulate over the life of the daemon. The calls
 * on the connection are synchronous and block the calling thread. Argument values travel as
 * counted GVariant references, which methods and notifies release once they have copied what they
 * need.
 */
#include "platform/notify/testing/notification_daemon.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/statusitem/testing/tray_host.h"

namespace vexa::platform::notify::testing {

namespace {

constexpr const char* daemonName = "org.freedesktop.Notifications";
constexpr const char* daemonPath = "/org/freedesktop/Notifications";

// The argument at `index` of a call's boxed arguments; the caller owns it.
GVariant* argument(GVariant* args, gsize index) {
    // The log stores each argument inside a variant of its own. The unwrapped value carries its
    // own reference, so the box can be released at once.
    GVariant* boxed = g_variant_get_child_value(args, index);
    GVariant* value = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    return value;
}

std::string stringArgument(GVariant* args, gsize index) {
    GVariant* value = argument(args, index);
    // An argument of another type reads as empty instead of raising a GLib critical. The text is
    // copied before the value that holds it is released.
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    return text;
}

}  // namespace

DaemonStandIn::DaemonStandIn(const std::string& address, GDBusConnection* connection) : connection_(connection) {
    gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"),
                     const_cast<gchar*>("-m"),
                     const_cast<gchar*>("dbusmock"),
                     const_cast<gchar*>("--template"),
                     const_cast<gchar*>("notification_daemon"),
                     const_cast<gchar*>("-p"),
                     const_cast<gchar*>(R"({"capabilities": "body body-markup actions"})"),
                     nullptr};
    // g_environ_setenv takes over the copied environment and returns the array to use. Only the
    // child sees the test's bus address.
    gchar** env = g_environ_setenv(g_get_environ(), "DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    GPid pid = 0;
    // The child is left unreaped so that the destructor can wait for this very pid.
    const bool spawned =
        g_spawn_async(nullptr, argv, env, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                      nullptr, &pid, nullptr);
    g_strfreev(env);
    if (spawned) pid_ = pid;
    // Waits at most 200 * 50 ms, about ten seconds, then returns even without an owner; a test
    // asks running to learn the outcome.
    for (int i = 0; spawned && i < 200 && !statusitem::testing::hasOwner(connection_, daemonName); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

DaemonStandIn::~DaemonStandIn() {
    // After a failed spawn pid_ is still -1, and kill with -1 would signal every process the user
    // may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waiting for the exit leaves no zombie behind and ensures the daemon is gone before the
    // destructor returns.
    waitpid(pid_, nullptr, 0);
}

bool DaemonStandIn::running() const { return pid_ > 0 && statusitem::testing::hasOwner(connection_, daemonName); }

std::vector<std::pair<std::string, GVariant*>> DaemonStandIn::calls() {
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, daemonName, daemonPath, "org.freedesktop.DBus.Mock", "GetCalls",
                                    nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    std::vector<std::pair<std::string, GVariant*>> out;
    // A failed call looks the same as an empty log, which suits callers that poll.
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(tsav))", &iter);
    guint64 time = 0;
    const gchar* method = nullptr;
    // g_variant_iter_loop releases args on each pass, so a stored entry takes a reference of its
    // own. The method name merely points into the reply and is copied before the reply goes.
    GVariant* args = nullptr;
    while (g_variant_iter_loop(iter, "(t&s@av)", &time, &method, &args)) out.emplace_back(method, g_variant_ref(args));
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
}

std::vector<std::string> DaemonStandIn::methods() {
    std::vector<std::string> out;
    for (auto& [method, args] : calls()) {
        out.push_back(method);
        g_variant_unref(args);
    }
    return out;
}

std::vector<DaemonStandIn::Notify> DaemonStandIn::notifies() {
    std::vector<Notify> out;
    for (auto& [method, args] : calls()) {
        if (method == "Notify") {
            // Positions follow the Notify signature: application name, replaced id, icon, summary
            // (3), body (4), actions (5), hints (6), timeout.
            Notify notify{stringArgument(args, 3), stringArgument(args, 4), {}, {}};
            GVariant* actions = argument(args, 5);
            if (g_variant_is_of_type(actions, G_VARIANT_TYPE_STRING_ARRAY)) {
                const gchar** items = g_variant_get_strv(actions, nullptr);
                for (const gchar** item = items; *item; ++item) notify.actions.emplace_back(*item);
                // Only the array is freed; its strings belong to the variant, which is why they
                // are copied before the variant is released.
                g_free(items);
            }
            g_variant_unref(actions);
            GVariant* hints = argument(args, 6);
            const gchar* category = nullptr;
            // The lookup lends a pointer into hints, so it is copied before hints is released.
            // Without the hint, category stays empty.
            if (g_variant_lookup(hints, "category", "&s", &category)) notify.category = category;
            g_variant_unref(hints);
            out.push_back(std::move(notify));
        }
        // Runs for other methods too, since calls handed over a reference with each entry.
        g_variant_unref(args);
    }
    return out;
}

// Has the mock emit ActionInvoked with the id and the action key "default", the signal a server
// sends when a notification's body is clicked.
void DaemonStandIn::click(guint32 id) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&args, "v", g_variant_new_string("default"));
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, daemonName, daemonPath, "org.freedesktop.DBus.Mock", "EmitSignal",
                                    g_variant_new("(sssav)", daemonName, "ActionInvoked", "us", &args), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

}  // namespace vexa::platform::notify::testing
