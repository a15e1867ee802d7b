/*
 * This is the host's side of the tray protocol for tests: it spawns a bus daemon and a watcher
 * process, and talks to them and to the item under test. Questions to other processes, such as
 * name ownership and the watcher's list, use blocking calls. Calls to the item go through
 * MenuClient::call, which is asynchronous and turns the main loop, because the item may have to
 * answer from the same thread. Failures mostly surface as std::runtime_error built by takeError,
 * while hasOwner and pollUntil report false.
 */
#include "platform/statusitem/testing/tray_host.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/main_loop.h"

namespace vexa::platform::statusitem::testing {

namespace {

// Consumes the error: the text is copied before it is freed, and the caller's pointer must not be
// used afterwards. With no error set the message ends in "failed", as in "watcher bus: failed".
std::string takeError(GError* error, const std::string& what) {
    std::string message = what + ": " + (error ? error->message : "failed");
    g_clear_error(&error);
    return message;
}

// Expects one (ia{sv}av) node and calls itself for each child. Everything is copied out, so the
// result does not depend on the variant's lifetime.
LayoutItem parseLayout(GVariant* item) {
    LayoutItem out;
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(item, "(i@a{sv}@av)", &id, &properties, &children);
    out.id = id;
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed from the dictionary, while each value comes with a reference of its own
    // that the loop body has to release.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        // Strings skip g_variant_print because it would add quotes: a label stays Quit rather than
        // 'Quit'. A boolean becomes the text false, which is what LayoutItem::enabled compares
        // with.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            out.properties[key] = g_variant_get_string(value, nullptr);
        } else {
            gchar* text = g_variant_print(value, FALSE);
            out.properties[key] = text;
            g_free(text);
        }
        g_variant_unref(value);
    }
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // The "v" format unwraps the variant around each child, so the recursion again receives a
    // plain node.
    while (g_variant_iter_next(&iter, "v", &child)) {
        out.children.push_back(parseLayout(child));
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return out;
}

}  // namespace

// A failed call also reads as "no owner". It blocks without running the main loop's handlers,
// which is fine because the bus daemon itself answers.
bool hasOwner(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

PrivateSessionBus::PrivateSessionBus() {
    // With --nofork the daemon stays in the spawned process, and it prints its address on standard
    // output, which is the pipe read below.
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"), const_cast<gchar*>("--nofork"),
                     const_cast<gchar*>("--print-address=1"), nullptr};
    GPid pid = 0;
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid, nullptr, &out,
                                  nullptr, &error))
        throw std::runtime_error(takeError(error, "private bus"));
    pid_ = pid;
    // Blocks until the daemon has written its address line, taking one byte at a time up to the
    // newline. If the daemon exits without printing, the read ends at once and the address stays
    // empty.
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') address_.push_back(c);
    close(out);
    if (address_.empty()) throw std::runtime_error("private bus: no address");
}

PrivateSessionBus::~PrivateSessionBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

GDBusConnection* PrivateSessionBus::connect() const {
    GError* error = nullptr;
    // An address alone describes a plain peer connection; the message bus flag makes GIO say hello
    // to the daemon and obtain a unique name.
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &error);
    if (!connection) throw std::runtime_error(takeError(error, "private bus connection"));
    // Losing the daemon must not end the test process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

WatcherStandIn::WatcherStandIn(std::string busAddress) : busAddress_(std::move(busAddress)) {
    GError* error = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_ = g_dbus_connection_new_for_address_sync(busAddress_.c_str(), flags, nullptr, nullptr, &error);
    if (!connection_) throw std::runtime_error(takeError(error, "watcher bus"));
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
}

WatcherStandIn::~WatcherStandIn() {
    // Has to come before the unref, because stop asks over this connection whether the name is
    // gone.
    stop();
    g_object_unref(connection_);
}

void WatcherStandIn::start() {
    // Starting twice is harmless: a process that is still held is kept.
    if (pid_ > 0) return;
    // The system interpreter: the module lives in its dist-packages, which another prefix's does not see.
    gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"),
                     const_cast<gchar*>("-m"),
                     const_cast<gchar*>("dbusmock"),
                     const_cast<gchar*>("--template"),
                     const_cast<gchar*>(VEXA_WATCHER_TEMPLATE),
                     nullptr};
    gchar** env = g_get_environ();
    // Only the child's copy of the environment points at the private bus; the test process keeps
    // its own.
    env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), TRUE);
    GPid pid = 0;
    GError* error = nullptr;
    // Not reaping the child automatically leaves its pid valid for the waitpid in stop.
    const bool spawned = g_spawn_async(nullptr, argv, env,
                                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                                       nullptr, nullptr, &pid, &error);
    g_strfreev(env);
    if (!spawned) throw std::runtime_error(takeError(error, "watcher stand-in"));
    pid_ = pid;
    // Polls up to 200 times with 50 ms between, about ten seconds, since the interpreter needs a
    // while to claim the name.
    for (int i = 0; i < 200; ++i) {
        if (hasOwner(connection_, "org.kde.StatusNotifierWatcher")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Ends the process and clears the pid before throwing, so a later start can try again.
    stop();
    throw std::runtime_error("watcher stand-in: the name did not appear");
}

void WatcherStandIn::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // The daemon notices the closed connection on its own time, possibly after the process has
    // been reaped. This waits about two seconds at most and then returns without an error.
    for (int i = 0; i < 100 && hasOwner(connection_, "org.kde.StatusNotifierWatcher"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::vector<std::string> WatcherStandIn::registeredItems() {
    GError* error = nullptr;
    // Blocking is fine here: the watcher is another process and needs nothing from this thread's
    // loop.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) throw std::runtime_error(takeError(error, "watcher items"));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::vector<std::string> items;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
    // The strings were only borrowed from this value; emplace_back has copied them by now.
    g_variant_unref(value);
    g_variant_unref(reply);
    return items;
}

// A missing property and an empty one look the same to the caller. That is why an item without
// "enabled" counts as enabled.
std::string LayoutItem::property(const std::string& name) const {
    auto found = properties.find(name);
    return found == properties.end() ? std::string() : found->second;
}

// Tests a child before its descendants, and never the item it is called on. The pointer leads into
// this tree and lasts only while the tree is alive and its children are unchanged.
const LayoutItem* LayoutItem::find(const std::string& wanted) const {
    for (const auto& child : children) {
        if (child.label() == wanted) return &child;
        if (const auto* deeper = child.find(wanted)) return deeper;
    }
    return nullptr;
}

MenuClient::MenuClient(GDBusConnection* connection, std::string service, std::string path)
    : connection_(connection), service_(std::move(service)), path_(std::move(path)) {}

GVariant* MenuClient::call(const std::string& interface, const std::string& method, GVariant* parameters,
                           const std::string& path) {
    // Lives on the stack and is written by the callback, so the function must not return before
    // the callback has run. The call gives up after 5 seconds and the loop below waits up to 10,
    // which leaves room for the timeout to be delivered as an ordinary error.
    struct Pending {
        bool done = false;
        GVariant* reply = nullptr;
        GError* error = nullptr;
    } pending;
    g_dbus_connection_call(
        connection_, service_.c_str(), (path.empty() ? path_ : path).c_str(), interface.c_str(), method.c_str(),
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
            p->done = true;
        },
        &pending);
    // The call times out on its own, so the reply (or its error) always comes.
    MainLoop::runUntil([&pending] { return pending.done; }, std::chrono::seconds(10));
    if (!pending.done) throw std::runtime_error(method + ": no reply");
    if (!pending.reply) throw std::runtime_error(takeError(pending.error, method));
    return pending.reply;
}

std::pair<unsigned, LayoutItem> MenuClient::layout(int parent, int depth) {
    // The empty string list asks for all properties rather than a selection.
    GVariant* reply = call("com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", parent, depth, g_variant_new_strv(nullptr, 0)));
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    LayoutItem item = parseLayout(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return {revision, item};
}

bool MenuClient::aboutToShow(int id) {
    GVariant* reply = call("com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", id));
    gboolean update = FALSE;
    g_variant_get(reply, "(b)", &update);
    g_variant_unref(reply);
    return update;
}

// Waits for the reply although it carries nothing, so an error from the menu throws here.
void MenuClient::clicked(int id) {
    GVariant* reply =
        call("com.canonical.dbusmenu", "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    g_variant_unref(reply);
}

// The condition is checked before the clock, so it is tried at least once even with a zero
// timeout. A slow condition can overrun the limit, as time is only looked at between tries.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        MainLoop::drain();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vexa::platform::statusitem::testing
