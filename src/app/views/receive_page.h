#pragma once
// The permissions page of the main window's home: every device that may use this computer, each with
// its terminal level, the image paste switch and the terminal notification switch. What it shows is worked out from plain facts, so a
// change of the people list rebuilds it only when something shown changed. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/views/receive_rules.h"
#include "app/views/sheets.h"
#include "app/views/terminal_device_toggle.h"
#include "dashboard/device_lists.h"
#include "dashboard/mac_connections.h"
#include "dashboard/views/device_table.h"
#include "dashboard/views/peer_detail_page.h"
#include "dashboard/views/status_sections.h"
#include "guest/mac_guest_reception.h"
#include "guest/views/guest_connection_view.h"
#include "notifications/delivery/terminal_controls.h"
#include "notifications/terminal_person.h"
#include "settings/views/receiver_services.h"
#include "settings/views/service_level.h"
#include "workspace/navigation.h"


namespace vexa::app::views {

struct ReceiveDeviceFacts {
    std::string id, name, symbol;
    settings::views::MacServiceLevel terminal = settings::views::MacServiceLevel::off;
    bool imagePaste = false;
    notifications::DeviceToggleState notifications;  // the terminal notification switch
    // Whom the device belongs to, the line under its name, its connections and its manage menu.
    std::string personName;
    Uuid personID;
    std::optional<std::string> subtitle;
    ReceiveRowState state;
    std::vector<ReceiveMenuEntry> menu;
    bool operator==(const ReceiveDeviceFacts&) const = default;
};

// A connected guest's row: its number, name and how it came in.
struct ReceiveGuestFacts {
    std::int64_t number = 0;
    std::string name, subtitle, icon;
    std::string id() const;  // "guest-in-" and the number
    bool operator==(const ReceiveGuestFacts&) const = default;
};

struct ReceivePageFacts {
    std::vector<ReceiveDeviceFacts> devices;
    std::vector<ReceiveGuestFacts> guests;
    std::optional<std::string> focused;  // the device the page was opened for
    std::optional<std::int64_t> focusedGuest;  // the connected guest the page was opened for
    bool focusGone = false;                    // opened for an item no longer listed: the page stays blank
    bool banner = false;                 // notifications cannot alert while the push route is on
    std::optional<ReceiveErrorLine> error;
    std::optional<std::string> cloudStatus;
    std::optional<dashboard::MacRegistrationBlocker> addBlocker;  // why the empty state cannot add now
    bool accountHint = false;                                      // the private cloud route is on
    bool operator==(const ReceivePageFacts&) const = default;
};

// Off without the terminal permission, else interact with input allowed, else view.
settings::views::MacServiceLevel terminalLevel(const notifications::ReceiverPermissions& permissions);

ReceivePageFacts receivePageFacts(
    const std::vector<dashboard::PermissionDevice>& devices,
    const std::function<notifications::ReceiverPermissions(const std::string&)>& permissions,
    std::optional<std::string> focused,
    const std::function<notifications::DeviceToggleState(const std::string&)>& notificationSwitch = nullptr);

// The parts of the services panel that other folders' views provide: the browser access control, the
// download check switch and the terminal notification switch.
settings::views::MacReceiverServices::Parts receiverServiceParts();
// The connected guests of the reception, in its order.
std::vector<ReceiveGuestFacts> receiveGuestFacts(const guest::MacGuestReception& reception);
// Which item a page opened for `focused` shows: a listed device, else a connected guest, else nothing.
void focusReceivePage(ReceivePageFacts& facts, const std::optional<std::string>& focused);
// A received guest's controls: its services, its connection details and a force disconnect that stops
// the connection and removes the entry.
Gtk::Widget* makeGuestControls(const std::shared_ptr<guest::MacGuestReception>& reception, std::int64_t number);
// What a hosted guest's connection screen shows once connected: the guest's services with the display
// picker and the level notes, and its connection details page.
void addHostedGuestParts(guest::views::GuestConnectionParts& parts);
// Adds to the listed devices what the host's models tell of them (people, connections, menus) and the
// page's own lines.
void addReceiveStates(ReceivePageFacts& facts, const std::vector<dashboard::PermissionDevice>& devices,
                      const std::shared_ptr<session::OwnDevice>& own,
                      const std::shared_ptr<routes::OutgoingConnections>& outgoing, bool alertsDisabled);

// The unpair confirmation and the rename sheet: windows of their own, so that they stay up while the page
// under them is built again.
class ReceiveDialogs : public std::enable_shared_from_this<ReceiveDialogs> {
public:
    ~ReceiveDialogs();
    void beginUnpair(Gtk::Window* parent, const std::string& name, const std::string& id,
                     std::function<void()> confirm);
    // `save` gets the typed text, which cleans to a name.
    void beginRename(Gtk::Window* parent, const std::string& name, std::function<void(const std::string&)> save);
    // The connection details of a live session with a device, over the metrics its transport shares with
    // every other view of it.
    void beginDetails(Gtk::Window* parent, std::shared_ptr<session::LinkStatus> session,
                      std::optional<std::string> name);
    Gtk::Window* detailsSheet() const;
    Gtk::MessageDialog* unpairDialog() const { return unpair_; }
    Gtk::Window* renameWindow() const { return rename_; }
    Gtk::Entry* renameField() const { return field_; }
    Gtk::Button* renameSave() const { return save_; }

private:
    void closeUnpair();
    void closeRename();
    std::unique_ptr<Sheet> details_;
    std::shared_ptr<session::LinkStatus> detailSession_;  // the view reads it while it is open
    Gtk::MessageDialog* unpair_ = nullptr;
    Gtk::Window* rename_ = nullptr;
    Gtk::Entry* field_ = nullptr;
    Gtk::Button* save_ = nullptr;
};
// The panel of a paired-device row of the permissions page: columns, or cards for the focused device.
settings::views::MacReceiverServices* makeRowServices(std::shared_ptr<session::OwnDevice> own,
                                                      const std::string& device, bool detail);
// The panel of a row of the table, in its columns.
settings::views::MacReceiverServices* makeRowServices(std::shared_ptr<session::OwnDevice> own,
                                                      const std::string& device, const ReceiveTableLayout& layout);
// The panel of a device in the connected-device badge's popover: a paired device's or a guest's.
Gtk::Widget* makeBadgeServices(const std::shared_ptr<session::OwnDevice>& own, const dashboard::BadgeDevice& device);

class ReceivePermissionsPage : public Gtk::Box {
public:
    struct Actions;
    // The edits and the manage menu's entries over the host's own model and its outgoing links.
    static Actions modelActions(std::weak_ptr<session::OwnDevice> own,
                                std::weak_ptr<routes::OutgoingConnections> outgoing);
    struct Actions {
        std::function<void(const std::string& device, settings::views::MacServiceLevel level)> setTerminalLevel;
        std::function<void(const std::string& device, bool allowed)> setImagePaste;
        // Saves the device's notification switch and gives what is stored afterwards.
        std::function<notifications::DeviceToggleState(const std::string& device, bool enabled)> setNotifications;
        // The device's services panel (managed), shown in place of the terminal picker and image paste;
        // `detail` for the device the page was opened for.
        std::function<settings::views::MacReceiverServices*(const std::string& device, bool detail)> services;
        // The row's panel in the table's columns, in place of `services`.
        std::function<settings::views::MacReceiverServices*(const std::string& device, const ReceiveTableLayout&)>
            layoutServices;
        // The manage menu's entries.
        std::function<void(const Uuid& person, const std::string& name)> rename;
        std::function<void(const std::string& device, std::optional<Uuid> person)> assign;
        std::function<void(const std::string& device, bool incoming, bool outgoing)> forceDisconnect;
        std::function<void(const std::string& device)> unpair;
        // The session whose details the manage menu shows: the incoming one, or the outgoing link's.
        std::function<std::shared_ptr<session::LinkStatus>(const std::string& device, bool incoming)> detailSession;
        // The device page's Disconnect: the incoming session only.
        std::function<void(const std::string& device)> endIncoming;
        std::shared_ptr<ReceiveDialogs> dialogs;
        std::function<void(const std::string& device)> openDevice;
        std::function<void()> reloadIdentity;
        // Absent: no settings button in the banner.
        std::function<void()> openNotificationSettings;
        // Absent: the empty state offers no add buttons.
        std::function<void(workspace::MacRegistrationSheet::Kind)> addDevice;
        std::function<void()> openConnectionSettings;
        // The search text, kept while the page is built again.
        std::shared_ptr<std::string> search;
        // The one expanded guest row, kept by the window.
        std::shared_ptr<std::optional<std::string>> expanded;
        std::function<Gtk::Widget*(std::int64_t guest)> guestControls;
        // The device's own notification switch, over the models; absent: a switch over the facts that
        // saves through `setNotifications`.
        std::function<Gtk::Widget*(const std::string& device)> deviceToggle;
        // The device's incoming session while it is authenticated as that device, for its page.
        std::function<std::shared_ptr<session::LinkStatus>(const std::string& device)> incomingSession;
        // The guests this computer hosts, for a guest's page.
        std::weak_ptr<guest::MacGuestReception> reception;
    };
    ReceivePermissionsPage(const ReceivePageFacts& facts, Actions actions);
    ~ReceivePermissionsPage() override;

    // The terminal picker and the image paste switch of a listed device; none when it is not listed.
    Gtk::Widget* terminalPicker(const std::string& device) const;
    Gtk::Switch* imagePasteSwitch(const std::string& device) const;
    Gtk::Switch* notificationsSwitch(const std::string& device) const;
    settings::views::MacReceiverServices* services(const std::string& device) const;
    Gtk::MenuButton* menu(const std::string& device) const;
    Gtk::Widget* row(const std::string& device) const;
    Gtk::Entry* search() const { return search_; }
    Gtk::Expander* guestRow(std::int64_t number) const;
    Gtk::Label* count() const { return count_; }
    // The ids of the rows the search keeps, in order, and of those with a divider below.
    std::vector<std::string> shownIDs() const;
    std::vector<std::string> dividedIDs() const;
    const ReceiveTableLayout& layout() const { return layout_; }

private:
    struct Row {
        std::string id;
        Gtk::Widget* widget = nullptr;
        Gtk::Widget* divider = nullptr;
        Gtk::MenuButton* menu = nullptr;
        Gtk::Widget* picker = nullptr;
        Gtk::Switch* imagePaste = nullptr;
        Gtk::Switch* notifications = nullptr;
        settings::views::MacReceiverServices* services = nullptr;
    };
    Gtk::Widget* makeRow(const ReceiveDeviceFacts& device, bool focused);
    Gtk::Widget* makeNotificationSwitch(const ReceiveDeviceFacts& device, Row& row);
    Gtk::Widget* makeIdentity(const ReceiveDeviceFacts& device);
    Gtk::MenuButton* makeMenu(const ReceiveDeviceFacts& device);
    Gtk::Widget* makeBanner();
    Gtk::Widget* makeEmptyState();
    void appendLines();
    void buildTable();
    void applySearch();

    Gtk::Widget* makeGuestRow(const ReceiveGuestFacts& guest);
    void setExpanded(const std::optional<std::string>& id);

    ReceivePageFacts facts_;
    Actions actions_;
    std::vector<Row> rows_;
    std::vector<std::pair<std::int64_t, Gtk::Expander*>> guestRows_;
    Gtk::Widget* guestHeading_ = nullptr;
    Gtk::Widget* guestDivider_ = nullptr;
    ReceiveTableLayout layout_ = receiveTableLayout(640);
    dashboard::views::MacDeviceListHeader* header_ = nullptr;
    dashboard::views::MacDeviceTable* table_ = nullptr;
    int width_ = 0;  // the width the page was last laid out for
    Glib::RefPtr<Gtk::SizeGroup> menuColumn_;
    std::vector<Glib::RefPtr<Gtk::SizeGroup>> serviceColumns_;
    Gtk::Entry* search_ = nullptr;
    Gtk::Label* count_ = nullptr;
    Gtk::Label* note_ = nullptr;
    guint tick_ = 0;
};

// A row's or a device page's notification switch: the actions' own over the models, else one over the facts.
MacTerminalDeviceToggle* deviceToggleFor(const ReceiveDeviceFacts& device, const ReceivePermissionsPage::Actions& actions);

// A paired device's own page: while it is connected inwards its details and a Disconnect of that session
// in the toolbar and its live status; always its notification switch, its services, its fingerprint and
// unpair, which asks first.
class ReceiveDevicePage : public dashboard::views::MacPeerDetailPage {
public:
    // `session`: the device's incoming session, only while it is authenticated as the device.
    ReceiveDevicePage(const ReceiveDeviceFacts& device, std::shared_ptr<session::LinkStatus> session,
                      const ReceivePermissionsPage::Actions& actions);
    settings::views::MacReceiverServices* services() const { return services_; }
    Gtk::Switch* notificationsSwitch() const { return notifications_; }
    dashboard::views::ConnectionStatusSections* statusSections() const { return sections_; }

private:
    std::shared_ptr<session::LinkStatus> session_;  // the sections read it for as long as they live
    settings::views::MacReceiverServices* services_ = nullptr;
    Gtk::Switch* notifications_ = nullptr;
    dashboard::views::ConnectionStatusSections* sections_ = nullptr;
};

// A connected guest's own page: its details and a Disconnect that stops and removes it, its services on a
// card and its live status.
class ReceiveGuestPage : public dashboard::views::MacPeerDetailPage {
public:
    // `entry` is a connected entry of `reception`.
    ReceiveGuestPage(const std::shared_ptr<guest::MacGuestReception>& reception, const guest::MacGuestReception::Entry& entry);
    // None when the entry is gone or not connected.
    static ReceiveGuestPage* make(const std::shared_ptr<guest::MacGuestReception>& reception, std::int64_t number);

private:
    std::shared_ptr<guest::GuestConnectionModel> model_;
};

}  // namespace vexa::app::views
