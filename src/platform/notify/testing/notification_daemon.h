#pragma once
// A notification server for tests: python3-dbusmock's notification daemon template (with bodies and
// actions) on a bus of the test's own, the Notify calls it received, and a click on one of its
// notifications.
#include <gio/gio.h>

#include <string>
#include <vector>

namespace vexa::platform::notify::testing {

class DaemonStandIn {
public:
    // Starts the daemon on the bus at `address` and waits until it owns its name on `connection`.
    DaemonStandIn(const std::string& address, GDBusConnection* connection);
    ~DaemonStandIn();
    DaemonStandIn(const DaemonStandIn&) = delete;
    DaemonStandIn& operator=(const DaemonStandIn&) = delete;
    bool running() const;

    // One Notify call as the server received it.
    struct Notify {
        std::string summary;
        std::string body;
        std::vector<std::string> actions;  // identifiers and labels, in pairs
        std::string category;              // the hint, empty without one
    };
    std::vector<Notify> notifies();
    // The names of every call received, in order.
    std::vector<std::string> methods();
    // The default action of the daemon's notification `id` (numbered from 1).
    void click(guint32 id);

private:
    // The calls received: the method and its arguments (owned by the caller).
    std::vector<std::pair<std::string, GVariant*>> calls();

    GDBusConnection* connection_;
    GPid pid_ = -1;
};

}  // namespace vexa::platform::notify::testing
