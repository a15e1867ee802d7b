#pragma once
// The same-network route's section of the connection settings: its switch, whether this computer is on
// an allowed network now, the allowed Wi-Fi names and gateways, the current network offered for one-click
// addition, typed entries, and the consent to recognise networks by their gateway. The rules and the
// sampling belong to the allowed-network monitor; every edit copies its rules, changes the copy, publishes
// it and lets the monitor compare and save. Widget names are the accessibility identifiers. Main thread only.
//
// NetworkManager gives Wi-Fi names without a location permission, so the location access is always
// granted here and its note, explanation and settings link never show.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "lan/lan_connection_monitor.h"

namespace vexa::dashboard::views {

// A name the user may add: 1 to 32 UTF-8 bytes, no control character, not listed yet (byte for byte).
// Taken exactly as given: blanks count and nothing is normalised.
bool isAddableNetworkName(std::string_view name, const std::vector<std::string>& listed);

struct NetworkStatus {
    enum class Kind { matchedWiFi, unlistedWiFi, matchedNetwork, unmatched };
    Kind kind = Kind::unmatched;
    std::string name;  // the Wi-Fi name seen, for matchedWiFi and unlistedWiFi
    bool operator==(const NetworkStatus&) const = default;

    // With an allowed interface: the first current name that is listed, else matchedNetwork (allowed by
    // its gateway). Without one: the first current name that is not listed, else unmatched.
    static NetworkStatus of(bool onAllowedInterface, const std::vector<std::string>& currentSSIDs,
                            const std::vector<std::string>& listedSSIDs);
    std::string text() const;
    bool matched() const { return kind == Kind::matchedWiFi || kind == Kind::matchedNetwork; }
};

// Whether this program may read Wi-Fi names: NetworkManager hands them to every user.
class SSIDLocationAccess {
public:
    enum class Status { notRequested, reduced, granted, denied };
    Status status() const { return status_; }
    void refresh() { status_ = Status::granted; }

private:
    Status status_ = Status::granted;
};

class LANConnectionSettings : public Gtk::Box {
public:
    enum class EntryType { ssid, gateway };

    // `otherRoutes` stands first in the section (the plain route switches).
    LANConnectionSettings(Gtk::Widget& otherRoutes, std::shared_ptr<lan::LANConnectionMonitor> monitor);
    ~LANConnectionSettings() override;

    Gtk::Switch& routeSwitch() { return routeSwitch_; }
    Gtk::Box& details() { return details_; }
    Gtk::Label& statusLine() { return statusText_; }
    Gtk::Box& entries() { return entries_; }
    Gtk::Box& offers() { return offers_; }
    Gtk::Expander& manualEntry() { return manual_; }
    Gtk::DropDown& entryTypePicker() { return entryType_; }
    Gtk::Entry& entry() { return draft_; }
    Gtk::Entry& macEntry() { return macDraft_; }
    Gtk::Button& addButton() { return add_; }
    Gtk::Button& gatewayAccessButton() { return gatewayAccess_; }
    Gtk::MessageDialog* gatewayAlert() { return gatewayAlert_.get(); }
    EntryType entryType() const { return type_; }
    // The remove button of a listed entry, and the button offering a current network, by their title.
    Gtk::Button* removeButton(const std::string& title);
    Gtk::Button* offerButton(const std::string& title);

    void setEntryType(EntryType type);
    void answerGatewayAlert(bool allow);
    void toggleGatewayAccess();
    void addDraftSSID();
    void addDraftGateway();
    std::optional<lan::LANGateway> draftGateway() const;

    // Refreshes the monitor, then adds the offered name or gateway if it is still there.
    static Task<void> addCurrentSSID(std::shared_ptr<lan::LANConnectionMonitor> monitor, std::string name);
    static Task<void> addCurrentGateway(std::shared_ptr<lan::LANConnectionMonitor> monitor, lan::LANGateway gateway);
    // Copies the monitor's rules, applies `change`, publishes the copy and lets the monitor compare.
    static void editRules(lan::LANConnectionMonitor& monitor, const std::function<void(lan::LANConnectionRules&)>& change);

private:
    void refresh();
    void scheduleRefresh();
    void rebuildEntries();
    void rebuildOffers();
    void refreshForm();
    void explainGatewayAccess();
    void refreshNetworks();
    Gtk::Box& entryRow(const std::string& symbol, const std::string& title, bool current, std::function<void()> remove);

    std::shared_ptr<lan::LANConnectionMonitor> monitor_;
    SSIDLocationAccess location_;
    EntryType type_ = EntryType::ssid;
    bool refreshing_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
    Gtk::Switch routeSwitch_;
    Gtk::Box details_{Gtk::Orientation::VERTICAL, 8};
    Gtk::Box status_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Image statusSymbol_;
    Gtk::Label statusText_;
    Gtk::Box entries_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Box offers_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Expander manual_;
    Gtk::Box form_{Gtk::Orientation::VERTICAL, 8};
    Gtk::DropDown entryType_;
    Gtk::Box fields_{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Box gatewayFields_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Entry draft_;
    Gtk::Entry macDraft_;
    Gtk::Button add_;
    Gtk::Button gatewayAccess_;
    std::vector<std::pair<std::string, Gtk::Button*>> removeButtons_;
    std::vector<std::pair<std::string, Gtk::Button*>> offerButtons_;
    std::unique_ptr<Gtk::MessageDialog> gatewayAlert_;
    std::vector<Subscription> observations_;
    TaskHandle networksTask_;
};

}  // namespace vexa::dashboard::views
