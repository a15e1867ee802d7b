// vexa-lid-power: keeps a closed-lid laptop awake while the console user's VEXA holds a lease.
// Runs as root under systemd on the system bus; exits 75 when it cannot start, 0 or 1 after SIGTERM.
#include <gio/gio.h>
#include <glib-unix.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/main_loop.h"
#include "lid-power/daemon.h"
#include "lid-power/journal.h"
#include "lid-power/logind.h"
#include "lid-power/state.h"

using namespace vexa;
using namespace vexa::lidpower;

namespace {

constexpr const char* busName = "dev.quenmor.vexa.LidPower";
constexpr const char* objectPath = "/dev/quenmor/vexa/LidPower";
constexpr const char* interfaceXml = R"(<node>
  <interface name="dev.quenmor.vexa.LidPower1">
    <method name="SetHeld"><arg name="held" type="b" direction="in"/><arg name="done" type="b" direction="out"/></method>
  </interface>
</node>)";
// Applies to each call, not to a whole request: the console check makes up to four calls in a row,
// so it can take about 12 s.
constexpr auto logindTimeout = std::chrono::seconds(3);

void logLine(const std::string& line) {
    std::fprintf(stderr, "vexa-lid-power: %s\n", line.c_str());
    std::fflush(stderr);
}

// State shared by the GLib callbacks. It lives on main's stack, and main releases the watches,
// loop and bus after the loop has ended.
struct Service {
    GDBusConnection* bus = nullptr;
    GMainLoop* loop = nullptr;
    std::shared_ptr<LidPowerDaemon> daemon;
    std::map<std::string, guint> watches;  // callers followed until they leave the bus; main thread only
    guint registration = 0;
    guint ownership = 0;
    bool owned = false;
    bool terminating = false;
    int status = 0;
};

// The callbacks are registered with null user data and reach their state here, so this is set
// before the first of them is registered.
Service* service = nullptr;

// The status is stored before the loop is told to stop, because main returns it once the loop has
// ended.
void quit(int status) {
    service->status = status;
    g_main_loop_quit(service->loop);
}

// An unknown sender is ignored, so a repeated removal does nothing.
void unwatch(const std::string& sender) {
    const auto found = service->watches.find(sender);
    if (found == service->watches.end()) return;
    g_bus_unwatch_name(found->second);
    service->watches.erase(found);
}

// The name is copied because GDBus lends it only for this callback, while the posted removal runs
// later.
void onVanished(GDBusConnection*, const gchar* name, gpointer) {
    const std::string sender = name;
    MainLoop::post([sender] { unwatch(sender); });  // not from inside the watch's own callback
    service->daemon->connectionEnded(sender);
}

void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "SetHeld") != 0 || !sender) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "no such method");
        return;
    }
    gboolean held = FALSE;
    g_variant_get(parameters, "(b)", &held);
    const std::string name = sender;
    // One watch per connection, however often it calls; overwriting the entry would lose the
    // earlier watch's id. It is placed before the request, and GDBus also reports a name that is
    // already gone, so a caller that leaves right after calling is still noticed.
    if (!service->watches.contains(name))
        service->watches[name] = g_bus_watch_name_on_connection(service->bus, sender, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                                nullptr, onVanished, nullptr, nullptr);
    // Each return function consumes one reference. This extra one keeps the invocation valid until
    // the lambda drops it, which may be after this handler has returned.
    g_object_ref(invocation);
    service->daemon->request(name, held, [invocation](LidPowerDaemon::Reply reply) {
        if (reply == LidPowerDaemon::Reply::refused)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "not the user at the console");
        else
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(b)", reply == LidPowerDaemon::Reply::yes));
        g_object_unref(invocation);
    });
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer) { service->owned = true; }

void onNameLost(GDBusConnection*, const gchar*, gpointer) {
    // Both ways of ending test and set this flag, so terminate is started once.
    if (service->terminating) return;
    // With DO_NOT_QUEUE a name held by another process leads straight here, with `owned` still
    // false.
    logLine(service->owned ? "lost the bus name" : "cannot own the bus name");
    // Ending any holds first, as on SIGTERM, keeps a lost name from leaving sleep inhibited.
    service->terminating = true;
    service->daemon->terminate([](bool) { MainLoop::post([] { quit(EX_TEMPFAIL); }); });
}

// The source stays installed on purpose: removing it would give SIGTERM its default action back,
// and a second signal would then kill the process in the middle of restoring.
gboolean onTerm(gpointer) {
    if (service->terminating) return G_SOURCE_CONTINUE;
    service->terminating = true;
    // The name and the object go before the holds are ended, so that new calls stop arriving
    // during the restore.
    if (service->ownership) g_bus_unown_name(service->ownership);
    service->ownership = 0;
    if (service->registration) g_dbus_connection_unregister_object(service->bus, service->registration);
    service->registration = 0;
    service->daemon->terminate([](bool restored) {
        if (!restored) logLine("sleep could not be restored; the next start retries");
        MainLoop::post([restored] { quit(restored ? 0 : 1); });
    });
    return G_SOURCE_CONTINUE;
}

// $STATE_DIRECTORY as systemd sets it (the first entry when several), split into parent and name.
std::pair<std::string, std::string> journalPlace() {
    std::string path = "/var/lib/vexa-lid-power";
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) path = state;
    // Cut before the slashes are trimmed, since the first entry may itself end in one:
    // "/var/lib/a/:/var/lib/b" becomes "/var/lib/a" and gives {"/var/lib", "a"}. "/a" gives {"/",
    // "a"}, and a bare "a" gives {".", "a"}.
    if (const auto colon = path.find(':'); colon != std::string::npos) path.resize(colon);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

int main() {
    if (geteuid() != 0) {
        logLine("must run as root");
        return EX_TEMPFAIL;
    }
    const auto [parent, name] = journalPlace();
    std::string why;
    // Opened before the bus is joined, so a process that cannot have the journal leaves without
    // having touched logind or the name.
    auto journal = LidPowerJournal::open(parent, name, 0, &why);
    if (!journal) {
        logLine("journal: " + why);
        return EX_TEMPFAIL;
    }
    MainLoop::adoptCurrentThread();
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        logLine(std::string("system bus: ") + error->message);
        g_error_free(error);
        return EX_TEMPFAIL;
    }
    // By default GDBus ends the process itself when the shared bus connection closes.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    // The order of these locals matters: each one refers to those above it and is destroyed before
    // them.
    Logind logind(bus, logindTimeout);
    LogindSleep sleep(logind, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    LidPowerState state(*journal, sleep.control(), logLine);
    Service running;
    service = &running;
    running.bus = bus;
    running.loop = g_main_loop_new(nullptr, FALSE);
    running.daemon = std::make_shared<LidPowerDaemon>(
        state, Clock::system(),
        LidPowerDaemon::Hooks{
            [&logind](const std::string& sender, std::string* why) { return logind.connectionUid(sender, why); },
            [&logind](uid_t uid, std::string* why) { return isConsoleUser(logind, uid, why); }, logLine});

    // Runs before the object is registered and the name requested, so anything left by a killed
    // run is dealt with before a caller can be served.
    running.daemon->startUp();

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interfaceXml, nullptr);
    static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
    running.registration =
        g_dbus_connection_register_object(bus, objectPath, node->interfaces[0], &vtable, nullptr, nullptr, &error);
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(node);
    if (!running.registration) {
        logLine(std::string("object: ") + error->message);
        g_error_free(error);
        return EX_TEMPFAIL;
    }
    g_unix_signal_add(SIGTERM, onTerm, nullptr);
    // Requested last: the bus delivers a call that activated the daemon once the name is owned,
    // and by then the object must exist.
    running.ownership = g_bus_own_name_on_connection(bus, busName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onNameAcquired,
                                                     onNameLost, nullptr, nullptr);
    g_main_loop_run(running.loop);

    // The watches go while the daemon their callback uses still exists, and the daemon goes while
    // logind and the state are still alive.
    for (const auto& [sender, watch] : running.watches) g_bus_unwatch_name(watch);
    running.watches.clear();
    running.daemon.reset();  // joins the queue
    g_main_loop_unref(running.loop);
    g_object_unref(bus);
    return running.status;
}
