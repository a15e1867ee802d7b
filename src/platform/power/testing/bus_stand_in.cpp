#include "platform/power/testing/bus_stand_in.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <stdexcept>
#include "base/main_loop.h"

namespace vexa::platform::power::testing {

PrivateBus::PrivateBus() {
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"), const_cast<gchar*>("--nofork"),
                     const_cast<gchar*>("--print-address=1"), nullptr};
    GPid pid = 0;
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid, nullptr, &out,
                                  nullptr, &error)) {
        std::string message = error ? error->message : "spawn failed";
        g_clear_error(&error);
        throw std::runtime_error("private bus: " + message);
    }
    pid_ = pid;
    // The daemon prints its address as one line on the pipe. Reading stops at the newline, or at
    // end of file when the daemon exits early, which leaves the address empty and is reported
    // below.
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') address_.push_back(c);
    close(out);
    if (address_.empty()) throw std::runtime_error("private bus: no address");
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
    // Makes a second stop, such as the destructor's after an explicit one, do nothing. It also
    // keeps -1 away from kill, where it would address every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// What one served name needs for its lifetime. The object registration holds a raw pointer to it,
// so it lives behind a unique_ptr whose target does not move when the vector grows.
struct BusStandIn::Service {
    BusStandIn* owner;
    Handler handler;
    GDBusNodeInfo* node = nullptr;
    unsigned registration = 0;
};

std::string BusStandIn::sessionAddress() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string text = address ? address : "";
    g_free(address);
    return text;
}

BusStandIn::BusStandIn(std::string address) : address_(address.empty() ? sessionAddress() : std::move(address)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The context is made this thread's default because GDBus delivers method calls to the default
    // context of the thread that registered the object.
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    runOnThread([this] {
        GError* error = nullptr;
        // Makes a private connection that still greets the bus as a normal client. Closing it
        // later does not touch the shared connection that other code gets from GLib.
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection_ = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &error);
        if (!connection_) {
            std::string message = error ? error->message : "no bus";
            g_clear_error(&error);
            throw std::runtime_error("stand-in bus: " + message);
        }
        // Keeps the test process alive when the bus goes away under the connection.
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
    });
}

BusStandIn::~BusStandIn() {
    disconnect();
    // The loop must still be running here, since runOnThread depends on it; quitting first would
    // leave this call waiting forever.
    runOnThread([this] {
        for (auto& service : services_)
            if (service->node) g_dbus_node_info_unref(service->node);
    });
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void BusStandIn::runOnThread(const std::function<void()>& work) {
    // The job lives on the caller's stack. That works because the caller stays in `future.get()`
    // until the work has finished.
    struct Job {
        const std::function<void()>* work;
        std::promise<void> done;
    } job{&work, {}};
    auto future = job.done.get_future();
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            try {
                (*j->work)();
                j->done.set_value();
            } catch (...) {
                // An exception must not unwind through GLib's C frames, so it is carried by the
                // promise and thrown again in the caller.
                j->done.set_exception(std::current_exception());
            }
            return G_SOURCE_REMOVE;
        },
        &job);
    future.get();
}

void BusStandIn::serve(const std::string& name, const std::string& path, const std::string& xml, Handler handler) {
    runOnThread([&] {
        if (!connection_) throw std::runtime_error("stand-in bus: disconnected");
        auto service = std::make_unique<Service>(Service{this, std::move(handler)});
        GError* error = nullptr;
        service->node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
        if (!service->node) throw std::runtime_error("stand-in bus: bad interface description");
        // Static because GLib keeps the pointer to the table, not a copy, for as long as the
        // object is registered.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* service = static_cast<Service*>(data);
                gchar* text = g_variant_print(parameters, FALSE);
                {
                    // The lock covers only the record. The handler runs after it is released, so
                    // it may itself look at calls() or methods().
                    std::lock_guard lock(service->owner->mutex_);
                    service->owner->calls_.push_back({method, text, sender ? sender : ""});
                }
                g_free(text);
                service->handler(invocation);
            },
            nullptr,
            nullptr,
            {}};
        // The object is registered before the name is requested, so a client that sees the name
        // appear already finds something to call.
        service->registration = g_dbus_connection_register_object(
            connection_, path.c_str(), service->node->interfaces[0], &vtable, service.get(), nullptr, &error);
        if (!service->registration) throw std::runtime_error("stand-in bus: cannot register " + path);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, &error);
        if (!reply) throw std::runtime_error("stand-in bus: cannot own " + name);
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // In D-Bus, 1 means the name is now owned and 4 that this connection owned it already. The
        // second lets one name carry several objects through repeated serve calls.
        if (result != 1 && result != 4) throw std::runtime_error("stand-in bus: " + name + " is taken");
        services_.push_back(std::move(service));
    });
}

void BusStandIn::disconnect() {
    runOnThread([this] {
        // A repeated disconnect, including the destructor's, finds no connection and returns.
        // Clearing the pointer at the end also makes later serve and hasOwner calls throw.
        if (!connection_) return;
        for (auto& service : services_)
            if (service->registration) g_dbus_connection_unregister_object(connection_, service->registration);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    });
}

bool BusStandIn::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The callback does nothing: its only effect is to wake the loop. It repeats until it is
    // removed below, whether or not the condition came true.
    const guint ticker = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const bool held = MainLoop::runUntil(done, timeout);
    g_source_remove(ticker);
    return held;
}

bool BusStandIn::hasOwner(const std::string& name) {
    bool owned = false;
    runOnThread([&] {
        if (!connection_) throw std::runtime_error("stand-in bus: disconnected");
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!reply) throw std::runtime_error("stand-in bus: NameHasOwner failed");
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        owned = has;
    });
    return owned;
}

std::vector<BusStandIn::Call> BusStandIn::calls() const {
    // Hands back a copy taken under the lock, so the caller can walk it while further calls
    // arrive.
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> BusStandIn::methods() const {
    std::vector<std::string> names;
    // Goes through calls() and takes no lock itself; the mutex is not recursive.
    for (const auto& call : calls()) names.push_back(call.method);
    return names;
}

}  // namespace vexa::platform::power::testing
