#pragma once
// The main window's home sidebar: what this Mac shares, the Macs it connects to and the guest exchanges.
// `MacHomeSidebar` is a value built from plain facts on every change; its rows (which appear, their
// selection, counts, live dots, branch expansion and disabled reasons) are worked out without a display.
// `MacHomeSidebarView` draws them as a column (wide window) or as a one-line bar with a menu (narrow
// window) and keeps only the user's expansion of each branch. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dashboard/device_lists.h"
#include "dashboard/mac_connections.h"
#include "guest/outgoing_guests.h"
#include "routes/outgoing_connections.h"
#include "workspace/navigation.h"

namespace vexa::app::views {

using dashboard::MacRegistrationBlocker;
using dashboard::registrationBlocker;
using dashboard::registrationBlockerKey;

struct HomeSidebarRow {
    enum class Kind { section, navigation, action, branch, footer };
    Kind kind = Kind::navigation;
    std::string identifier;  // the widget's name
    std::string section;     // "share", "connect" or "guests"
    std::string branch;      // the identifier of the branch the row sits in; empty at the top level
    std::string icon;        // symbol name
    std::string title;       // localized, or a device's own name
    std::optional<int> count;
    bool live = false;
    int indent = 0;
    bool selected = false;
    bool enabled = true;
    bool expanded = false;                                 // a branch header
    std::optional<std::string> tooltip;                    // a branch's disabled reason, else its title
    std::optional<workspace::MacDestination> destination;  // navigation rows and a section with a page
    std::optional<workspace::MacRegistrationSheet> sheet;  // the registration rows
    std::optional<guest::GuestExchangeMethod> join;        // the join-as-guest rows
    std::optional<MacRegistrationBlocker> blocker;         // the footer
    bool offersSettings = false;                           // the footer's settings link
};

struct MacHomeSidebar {
    struct IncomingGuest {
        std::int64_t id = 0;
        std::string name;
    };
    struct OutgoingGuest {
        Uuid id;
        std::string name;
    };
    bool compact = false;
    std::vector<dashboard::PermissionDevice> devices;
    std::vector<routes::OutgoingConnections::Target> pairedMacs;
    std::set<std::string> liveDevices;
    std::set<std::string> liveMacs;
    std::vector<IncomingGuest> incomingGuests;
    std::vector<OutgoingGuest> outgoingGuests;
    std::vector<guest::GuestExchangeMethod> guestMethods;
    bool canRegister = false;
    std::optional<MacRegistrationBlocker> registrationBlocker;
    bool hasConnectionSettings = false;
    workspace::MacDestination destination;
    // The user's last choice per branch identifier; a branch without one follows where it starts.
    std::map<std::string, bool> userExpanded;

    // Every row in order, the contents of collapsed branches included (marked by `branch`).
    std::vector<HomeSidebarRow> rows() const;
    // The rows the wide column shows: those of collapsed branches left out.
    std::vector<HomeSidebarRow> visibleRows() const;
};

// The guest exchange methods the route switches allow: all three while "connection.guest" is not a
// stored false, `qr` and `code` only while "connection.apns" is not one either.
std::vector<guest::GuestExchangeMethod> allowedGuestMethods(bool guestRoute, bool pushRoute);

class MacHomeSidebarView {
public:
    struct Actions {
        std::function<void(const workspace::MacDestination&)> select;
        std::function<void(const workspace::MacRegistrationSheet&)> registerSheet;
        std::function<void(guest::GuestExchangeMethod)> joinGuest;
        std::function<void()> openConnectionSettings;
    };
    explicit MacHomeSidebarView(Actions actions);
    ~MacHomeSidebarView();
    MacHomeSidebarView(const MacHomeSidebarView&) = delete;
    MacHomeSidebarView& operator=(const MacHomeSidebarView&) = delete;

    GtkWidget* widget() const { return root_; }
    // Draws `value` (its `userExpanded` is replaced by the view's own).
    void update(MacHomeSidebar value);
    const MacHomeSidebar& value() const { return value_; }
    // What clicking a row does; the widgets call it.
    void activate(const HomeSidebarRow& row);

private:
    void rebuild();
    void buildWide();
    GtkWidget* wideRow(const HomeSidebarRow& row);
    void buildCompact();

    Actions actions_;
    MacHomeSidebar value_;
    GtkWidget* root_ = nullptr;
    GtkWidget* content_ = nullptr;
    std::vector<HomeSidebarRow> shown_;
    bool built_ = false;
};

}  // namespace vexa::app::views
