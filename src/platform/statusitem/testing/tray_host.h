#pragma once
// What a tray host does, for tests: a bus daemon of the test's own, a StatusNotifierWatcher stand-in
// on it (python3-dbusmock with our template, a process that can be stopped and started again), and
// a client that reads an item's menu over com.canonical.dbusmenu. Calls turn the main loop while they
// wait, so the item under test can answer from the same thread.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexa::platform::statusitem::testing {

class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    const std::string& address() const { return address_; }
    // A new connection to it (owned by the caller), on the main context.
    GDBusConnection* connect() const;

private:
    int pid_ = -1;
    std::string address_;
};

class WatcherStandIn {
public:
    explicit WatcherStandIn(std::string busAddress);
    ~WatcherStandIn();
    WatcherStandIn(const WatcherStandIn&) = delete;
    WatcherStandIn& operator=(const WatcherStandIn&) = delete;
    // Starts the watcher process and waits until it owns its name; throws when it does not.
    void start();
    // Ends the process and waits for it: its name leaves the bus.
    void stop();
    // The services registered with the current process, in order.
    std::vector<std::string> registeredItems();

private:
    std::string busAddress_;
    GDBusConnection* connection_ = nullptr;
    int pid_ = -1;
};

// One item of a menu layout as GetLayout gives it.
struct LayoutItem {
    int id = 0;
    std::map<std::string, std::string> properties;  // strings as they are, other values in GVariant text
    std::vector<LayoutItem> children;

    std::string property(const std::string& name) const;
    std::string label() const { return property("label"); }
    bool enabled() const { return property("enabled") != "false"; }
    bool isSeparator() const { return property("type") == "separator"; }
    // The first child (depth first) with this label, or none.
    const LayoutItem* find(const std::string& label) const;
};

class MenuClient {
public:
    MenuClient(GDBusConnection* connection, std::string service, std::string path = "/MenuBar");
    // Each throws std::runtime_error with the bus error's text.
    std::pair<unsigned, LayoutItem> layout(int parent = 0, int depth = -1);
    bool aboutToShow(int id);
    void clicked(int id);
    GVariant* call(const std::string& interface, const std::string& method, GVariant* parameters,
                   const std::string& path = {});  // caller owns the reply

private:
    GDBusConnection* connection_;
    std::string service_;
    std::string path_;
};

// Runs the main loop's pending work and checks `done` every 20 ms, for state that changes elsewhere
// (another process) without waking this loop; true when it held within `timeout`.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Whether a connection owns the name on the bus now.
bool hasOwner(GDBusConnection* connection, const char* name);

}  // namespace vexa::platform::statusitem::testing
