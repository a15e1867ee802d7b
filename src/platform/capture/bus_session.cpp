/*
 * Gives access to a D-Bus message bus in two ways. Short questions about bus names go over
 * connections that are cached per address and shared within the process. A `BusSession` instead
 * has a private connection plus a thread that runs a main loop, on which its signal handlers are
 * called; `connect` must succeed before the session is used. The end of the connection, or of a
 * watched service, leads to `markClosed`, which reports it at most once, and the destructor takes
 * everything down in a fixed order.
 */
#include "platform/capture/bus_session.h"

#include <algorithm>
#include <future>
#include <map>

namespace vexa::platform::capture {

namespace {

// The limit for each single call, in milliseconds; a call that exceeds it fails like any other.
constexpr int timeoutMs = 5000;

std::string addressOf(const std::string& busAddress) {
    if (!busAddress.empty()) return busAddress;
    const glib::CharPtr session(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // Empty when no session bus address can be found, which callers treat as "no bus".
    return session ? session.get() : "";
}

// A connection of our own: the shared one ends the process when the bus goes away.
GDBusConnection* connectTo(const std::string& address, std::string& error) {
    if (address.empty()) {
        error = "no session bus";
        return nullptr;
    }
    glib::ErrorPtr failure;
    // The flags make this side log in as a client and register with the bus, which it needs before
    // it may call other services.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, glib::out(failure));
    if (!bus) error = answerOf(failure.get());
    return bus;
}

}  // namespace

// Puts the remote error's name in front of its text without GLib's own prefix:
// "GDBus.Error:org.freedesktop.DBus.Error.Failed: busy" becomes
// "org.freedesktop.DBus.Error.Failed: busy". Local errors keep their text as it is.
std::string answerOf(const GError* error) {
    if (!error) return "no reply";
    std::string text = error->message ? error->message : "";
    if (g_dbus_error_is_remote_error(error)) {
        const glib::CharPtr name(g_dbus_error_get_remote_error(error));
        const std::string prefix = "GDBus.Error:" + std::string(name ? name.get() : "") + ": ";
        if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
        if (name) text = std::string(name.get()) + ": " + text;
    }
    return text;
}

// Returns a new reference that the caller must release, or null when there is no bus. The map is
// never destroyed, so it stays usable while the process exits.
GDBusConnection* sharedConnection(const std::string& busAddress) {
    static std::mutex mutex;
    static auto* connections = new std::map<std::string, GDBusConnection*>();
    const std::string address = addressOf(busAddress);
    if (address.empty()) return nullptr;
    // Held while connecting too, so two threads asking for the same address end up with one
    // connection.
    std::lock_guard lock(mutex);
    if (auto it = connections->find(address); it != connections->end()) {
        if (!g_dbus_connection_is_closed(it->second)) return G_DBUS_CONNECTION(g_object_ref(it->second));
        // A closed connection cannot be reopened: the map's reference is dropped and a new
        // connection takes its place.
        g_object_unref(it->second);
        connections->erase(it);
    }
    std::string error;
    GDBusConnection* bus = connectTo(address, error);
    if (!bus) return nullptr;
    connections->emplace(address, bus);
    // The map keeps the first reference and the caller gets a second.
    return G_DBUS_CONNECTION(g_object_ref(bus));
}

// False also when the bus cannot be reached or does not answer in time, so it does not prove that
// the name is free.
bool busNameHasOwner(const std::string& busAddress, const char* name) {
    GDBusConnection* bus = sharedConnection(busAddress);
    if (!bus) return false;
    auto reply = glib::VariantRef::adopt(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr));
    g_object_unref(bus);
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

bool busNameActivatable(const std::string& busAddress, const char* name) {
    GDBusConnection* bus = sharedConnection(busAddress);
    if (!bus) return false;
    auto reply = glib::VariantRef::adopt(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr));
    g_object_unref(bus);
    if (!reply) return false;
    GVariantIter* names = nullptr;
    g_variant_get(reply.get(), "(as)", &names);
    bool found = false;
    const gchar* each = nullptr;
    // The "&s" strings point into `reply` and are not freed here, so the reply must outlive the
    // loop.
    while (g_variant_iter_loop(names, "&s", &each))
        if (std::string(each) == name) found = true;
    g_variant_iter_free(names);
    return found;
}

// The thread is stopped and joined first, so no handler runs on it while the rest is taken apart.
// The context goes last, as the ended subscriptions still have work queued on it. Must not run on
// the session's own thread, which cannot join itself. After a failed `connect` the members are
// null and each step is skipped.
BusSession::~BusSession() {
    if (loop_) {
        // From inside the loop: a quit before the thread reached its loop would be lost.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(quit, context_);
        // The context holds its own reference to the source until it has run.
        g_source_unref(quit);
    }
    if (thread_.joinable()) thread_.join();
    for (auto id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    if (bus_) {
        // Its "closed" signal comes later, on the context the connection was made on: not to this session.
        g_signal_handlers_disconnect_by_data(bus_, this);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    if (context_) {
        // The handlers of ended subscriptions are freed on the session's context: once more, from here.
        while (g_main_context_iteration(context_, FALSE)) {
        }
    }
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
}

bool BusSession::connect(const std::string& busAddress, std::string& error) {
    bus_ = connectTo(addressOf(busAddress), error);
    if (!bus_) return false;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_signal_connect(bus_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                         static_cast<BusSession*>(data)->markClosed();
                     }),
                     this);
    // The thread gets the two pointers by value; they stay valid because the destructor joins it
    // before releasing them.
    thread_ = std::thread([context = context_, loop = loop_] {
        // This also makes the thread the context's owner, which is how `onThread` recognises calls
        // from a handler.
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    return true;
}

void BusSession::onThread(const std::function<void()>& work) {
    // Signals reach the context that is the thread's default when subscribing: the session's own, which
    // its thread holds.
    if (g_main_context_is_owner(context_)) {
        // Queueing the work and waiting for it here would block the very thread that has to run
        // it.
        work();
        return;
    }
    struct Job {
        const std::function<void()>* work;
        std::promise<void> done;
    } job{&work, {}};
    auto finished = job.done.get_future();
    g_main_context_invoke(
        context_,
        +[](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            (*job->work)();
            job->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    finished.wait();
}

unsigned BusSession::subscribe(const char* sender, const char* interface, const char* signal, const std::string& path,
                               SignalHandler handler) {
    guint id = 0;
    onThread([&] {
        // An empty path matches signals from any object. The handler moves to the heap, and GLib
        // deletes it through the last function once the subscription has ended.
        id = g_dbus_connection_signal_subscribe(
        bus_, sender, interface, signal, path.empty() ? nullptr : path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* parameters,
            gpointer data) { (*static_cast<SignalHandler*>(data))(path, parameters); },
        new SignalHandler(std::move(handler)), +[](gpointer data) { delete static_cast<SignalHandler*>(data); });
    });
    // Taken only after the subscription is made: a signal may reach the handler on the session's
    // thread before the caller has the id.
    std::lock_guard lock(mutex);
    subscriptions_.push_back(id);
    return id;
}

void BusSession::unsubscribe(unsigned id) {
    std::lock_guard lock(mutex);
    const auto it = std::find(subscriptions_.begin(), subscriptions_.end(), id);
    // An unknown or already ended id is ignored. Erasing a known one keeps the destructor from
    // ending it a second time.
    if (it == subscriptions_.end()) return;
    subscriptions_.erase(it);
    g_dbus_connection_signal_unsubscribe(bus_, id);
}

void BusSession::closeWhenGone(const char* name) {
    guint id = 0;
    onThread([&] {
        // The name is passed as the filter on the signal's first argument, so changes of other
        // names do not arrive.
        id = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", name,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer data) {
            const gchar* newOwner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
            // The signal carries the name, its old owner and its new one. An empty new owner means
            // the service has left; a direct handover to another owner does not close the session.
            if (!newOwner || !*newOwner) static_cast<BusSession*>(data)->markClosed();
        },
        this, nullptr);
    });
    std::lock_guard lock(mutex);
    subscriptions_.push_back(id);
}

glib::VariantRef BusSession::call(const char* service, const std::string& path, const char* interface,
                                  const char* method, GVariant* parameters, const GVariantType* reply,
                                  std::string& error) {
    // Blocks the calling thread until the reply, an error or the time limit. From a signal
    // handler, further signals wait that long. On failure the result is null and `error` is set;
    // on success `error` is left as it was.
    glib::ErrorPtr failure;
    auto result = glib::VariantRef::adopt(g_dbus_connection_call_sync(bus_, service, path.c_str(), interface, method,
                                                                      parameters, reply, G_DBUS_CALL_FLAGS_NONE,
                                                                      timeoutMs, nullptr, glib::out(failure)));
    if (!result) error = answerOf(failure.get());
    return result;
}

void BusSession::markClosed() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex);
        if (closed_) return;
        closed_ = true;
        // Taken out under the lock but called after it is released, so the handler may itself call
        // `isClosed` or `beginOwnStop` without a deadlock. The check of `closed_` above makes
        // later calls do nothing.
        handler = std::exchange(onClosed_, nullptr);
    }
    changed.notify_all();
    if (handler) handler();
}

bool BusSession::isClosed() const {
    std::lock_guard lock(mutex);
    return closed_;
}

void BusSession::onClosed(std::function<void()> closed) {
    {
        std::lock_guard lock(mutex);
        // Checking and storing under one lock leaves no gap: either `markClosed` finds the
        // handler, or the session is already closed and the handler runs right here, on the
        // caller's thread.
        if (!closed_) {
            onClosed_ = std::move(closed);
            return;
        }
    }
    closed();
}

bool BusSession::beginOwnStop() {
    std::lock_guard lock(mutex);
    // False means the closing came first and its handler has been taken, so the caller is not the
    // one ending the session. After true, a later close still sets the flag and wakes waiters, but
    // the dropped handler is not called.
    if (closed_) return false;
    onClosed_ = nullptr;
    return true;
}

}  // namespace vexa::platform::capture
