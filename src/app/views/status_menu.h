#pragma once
// The status-bar menu: the live list of connections at the top (rebuilt each time the host is about to
// show the menu), then the fixed entries: open the app, open a terminal, the keep-awake switches,
// settings and quit. Window entries run the application's actions by name ("app.home"); the
// connection and keep-awake entries act here.
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/user_defaults.h"
#include "dashboard/mac_connections.h"
#include "platform/statusitem/dbus_menu.h"

namespace vexa::app {
class VEXAAppDelegate;
}

namespace vexa::app::views {

// One live connection as the menu lists it: the connections aggregate's own.
using StatusConnection = dashboard::ActiveConnection;
// The name, or the name, " — " and the uses.
std::string statusConnectionTitle(const StatusConnection& connection);
// The menu's icon for a connection's symbol.
std::string statusConnectionIcon(const std::string& symbol);

// The source as an entry's target text, and back (none for any other text).
std::string sourceText(const StatusConnection::Source& source);
std::optional<StatusConnection::Source> sourceFromText(const std::string& text);

// Where the connection section comes from and what ends a connection.
class StatusConnections {
public:
    virtual ~StatusConnections() = default;
    virtual std::vector<StatusConnection> activeConnections() = 0;
    // Start the ending and return at once; the next opening of the menu shows the effect.
    virtual void disconnect(const StatusConnection::Source& source) = 0;
    virtual void disconnectAll() = 0;
};

// The delegate's connections aggregate with its guest reception. Holds the delegate weakly.
std::shared_ptr<StatusConnections> delegateConnections(std::weak_ptr<VEXAAppDelegate> delegate);

// The identifier of every entry of the connection section.
inline constexpr const char* kStatusConnectionsKey = "status.connections";

// The menu's entries: the connection section for `connections`, then the fixed entries with their
// check marks and enablement from the keep-awake settings; the closed-lid entry only with a lid.
std::vector<platform::statusitem::MenuEntry> statusMenuEntries(const std::vector<StatusConnection>& connections,
                                                               const UserDefaults& preferences, bool hasLid);

class StatusMenu final : public platform::statusitem::DBusMenuObserver {
public:
    // Exports the menu on `connection` with only "menu.status.none" in the connection section.
    // `actions` (the application) runs the window entries; may be null (those entries then do nothing).
    StatusMenu(GDBusConnection* connection, GActionGroup* actions, std::shared_ptr<StatusConnections> connections,
               std::shared_ptr<UserDefaults> preferences, bool hasLid);
    ~StatusMenu() override;

    // Rebuilds the connection section from the connections of this moment.
    void rebuild();
    platform::statusitem::DBusMenu& menu() { return menu_; }

    void menuAboutToShow(int parent) override;
    void menuEntryClicked(const platform::statusitem::MenuEntry& entry) override;

private:
    void show(const std::vector<StatusConnection>& connections);

    GActionGroup* actions_;
    std::shared_ptr<StatusConnections> connections_;
    std::shared_ptr<UserDefaults> preferences_;
    bool hasLid_;
    std::vector<StatusConnection> shown_;
    platform::statusitem::DBusMenu menu_;
};

}  // namespace vexa::app::views
