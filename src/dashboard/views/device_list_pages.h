#pragma once
// The dashboard's list pages: the computers this Mac connects to (with the joined guests), the paired
// computers with their agent switches and search, and the connect tab's guest cards. Each page keeps its
// widgets and redraws from the facts it is handed, so the search text and the keyboard focus survive a
// model change; a row whose facts did not change keeps its widgets. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/device_lists.h"
#include "dashboard/views/device_table.h"

namespace vexa::dashboard::views {

class MacOutgoingDeviceList : public Gtk::Box {
public:
    struct Facts {
        std::vector<OutgoingDevice> devices;
        std::optional<MacRegistrationBlocker> addBlocker;
        std::optional<std::string> refreshBlockerKey;
        bool guestRoute = false;
        bool operator==(const Facts&) const = default;
    };
    struct Actions {
        std::function<void(const workspace::MacDestination&)> open;
        std::function<void()> addMac;
        std::function<void()> refresh;
        std::function<void()> openConnectionSettings;  // may be empty
    };
    explicit MacOutgoingDeviceList(Actions actions);
    void update(const Facts& facts);
    const Facts& facts() const { return facts_; }

private:
    Gtk::Widget* deviceRow(const OutgoingDevice& device);

    Actions actions_;
    Facts facts_;
    bool built_ = false;
    // The row drawn for each device as it was drawn; a row whose device did not change is kept.
    std::vector<std::pair<OutgoingDevice, Glib::RefPtr<Gtk::Widget>>> rows_;
    Gtk::Box column_{Gtk::Orientation::VERTICAL, 16};  // the page's stack, at most 740 wide
    Gtk::Box header_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Box card_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Box below_{Gtk::Orientation::VERTICAL, 14};
};

class MacPairedDeviceList : public Gtk::Box {
public:
    struct Peer {
        PairedPeer peer;
        OutgoingDeviceState state = OutgoingDeviceState::ready;
        bool connectable = false;
        bool agentEnabled = false;
        bool operator==(const Peer&) const = default;
    };
    struct Facts {
        std::vector<Peer> peers;
        bool agentServiceOn = false;
        bool operator==(const Facts&) const = default;
    };
    struct Actions {
        std::function<void(const std::string& id)> open;
        std::function<void(const Uuid& registration, bool on)> setAgent;
    };
    explicit MacPairedDeviceList(Actions actions);
    void update(const Facts& facts);
    // The page's width decides the columns and the padding (the window measures it).
    void setWidth(double width);
    Gtk::Entry& searchField() { return header_.searchField(); }
    MacDeviceListHeader& header() { return header_; }
    MacDeviceTable& table() { return table_; }
    std::vector<std::string> shownIDs() const { return shown_; }
    const PairedListLayout& layout() const { return layout_; }

private:
    void rebuild();
    Gtk::Widget* peerRow(const Peer& entry);

    Actions actions_;
    Facts facts_;
    std::vector<std::pair<std::pair<Peer, bool>, Glib::RefPtr<Gtk::Widget>>> drawn_;  // (peer, wide) and its row
    bool headWide_ = false;
    double width_ = 600;
    PairedListLayout layout_ = pairedListLayout(600);
    std::vector<std::string> shown_;
    MacDeviceListHeader header_{"pairing.paired", "paired.device.search"};
    Gtk::Box body_{Gtk::Orientation::VERTICAL, 12};
    MacDeviceTable table_;
    Gtk::Label note_;
};

class MacConnectTab : public Gtk::Box {
public:
    // The shared countdown of a guest exchange (a managed widget) counting down to `deadline`, named
    // `accessibilityName` and identified by `identifier`.
    using CountdownMaker =
        std::function<Gtk::Widget*(Date deadline, const std::string& accessibilityName, const std::string& identifier)>;
    MacConnectTab(std::function<void(guest::GuestExchangeMethod)> open, CountdownMaker makeCountdown);
    void update(const std::vector<ConnectCard>& cards);
    const std::vector<ConnectCard>& cards() const { return cards_; }

private:
    std::function<void(guest::GuestExchangeMethod)> open_;
    CountdownMaker makeCountdown_;
    std::vector<ConnectCard> cards_;
    bool built_ = false;
};

}  // namespace vexa::dashboard::views
