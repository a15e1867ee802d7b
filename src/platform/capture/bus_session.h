#pragma once
// A desktop service's session as the compositor and the portal keep one: a bus connection of its own (the
// service ties the session's life to the connection that opened it), a thread that turns its signals, and
// the closed state, told once to a handler unless our own stop closed it.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "platform/glib/handles.h"

namespace vexa::platform::capture {

// The service's own words for a failed call, without GDBus's prefix.
std::string answerOf(const GError* error);
// Whether `name` is on the bus (`busAddress` empty: the session bus).
bool busNameHasOwner(const std::string& busAddress, const char* name);
// Whether the bus starts `name` on its first call.
bool busNameActivatable(const std::string& busAddress, const char* name);
// One connection per bus for queries, asked for again each time; the caller owns a reference.
GDBusConnection* sharedConnection(const std::string& busAddress);

class BusSession {
public:
    // On the session's thread: the emitting object's path and the signal's parameters.
    using SignalHandler = std::function<void(const char* path, GVariant* parameters)>;

    BusSession() = default;
    ~BusSession();
    BusSession(const BusSession&) = delete;
    BusSession& operator=(const BusSession&) = delete;

    // A new connection to the bus (`busAddress` empty: the session bus) and its signal thread; the bus
    // going away closes the session.
    bool connect(const std::string& busAddress, std::string& error);
    GDBusConnection* connection() const { return bus_; }

    // `path` empty: any object. The result ends the subscription through `unsubscribe`.
    unsigned subscribe(const char* sender, const char* interface, const char* signal, const std::string& path,
                       SignalHandler handler);
    void unsubscribe(unsigned id);
    // Closes the session when `name` leaves the bus (a crash, a restart ends its sessions without a word).
    void closeWhenGone(const char* name);

    // A call on the session's connection; none with the answer in `error`. Takes `parameters` over.
    glib::VariantRef call(const char* service, const std::string& path, const char* interface, const char* method,
                          GVariant* parameters, const GVariantType* reply, std::string& error);

    // Any thread: the session is over; tells the handler once, unless our own stop came first.
    void markClosed();
    bool isClosed() const;
    // Called once, on the session's thread, when the service closes the session; at once when closed.
    void onClosed(std::function<void()> closed);
    // Our own stop: false when closed already; else the closing it brings tells no one.
    bool beginOwnStop();

    // Guards the closed state and what the owner keeps beside it; `changed` is told when it closes.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool closedLocked() const { return closed_; }

private:
    void onThread(const std::function<void()>& work);

    GDBusConnection* bus_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::vector<unsigned> subscriptions_;
    bool closed_ = false;
    std::function<void()> onClosed_;
};

}  // namespace vexa::platform::capture
