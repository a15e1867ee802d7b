#pragma once
// The page that explains one live connection: the route drawing and status chips, the connection and
// network cards, and the encryption and public keys cards, in two columns from 720 points on. It
// observes its metrics (with the peer's LAN addresses) while mapped, follows the peer's live name and
// closes itself through `dismiss` once the connection is no longer connected.
#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/signal.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/views/hotspot_peer_diagram.h"
#include "dashboard/views/route_diagrams.h"
#include "dashboard/views/traffic_views.h"
#include "guest/guest_connection_model.h"
#include "protocol/connection_keys.h"
#include "session/session_types.h"

namespace vexa::session {
class LinkStatus;
}

namespace vexa::dashboard::views {

// One or two columns by the allocated width: side by side from `threshold` on, else one below the other.
class ColumnSwitch : public Gtk::Widget {
public:
    ColumnSwitch(Gtk::Widget& left, Gtk::Widget& right, int threshold = 720, int spacing = 18);
    ~ColumnSwitch() override;
    bool wide() const { return wide_; }

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;

private:
    Gtk::Widget &left_, &right_;
    int threshold_, spacing_;
    bool wide_ = false;
};

// Its child at most `maximum` wide, centred in the width it is given, and `topInset(width)` below its top.
class WidthLimit : public Gtk::Widget {
public:
    WidthLimit(Gtk::Widget& child, int maximum, std::function<int(int width)> topInset = nullptr);
    ~WidthLimit() override;

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;

private:
    int inset(int width) const { return topInset_ ? topInset_(width) : 0; }
    Gtk::Widget& child_;
    int maximum_;
    std::function<int(int)> topInset_;
};

// An expandable row of ours: the label row toggles it; the chevron and GTK_ACCESSIBLE_STATE_EXPANDED
// follow the state. Starts collapsed unless told otherwise.
class DetailDisclosure : public Gtk::Box {
public:
    DetailDisclosure(Gtk::Widget& label, Gtk::Widget& content, bool expanded = false);
    bool expanded() const { return expanded_; }
    void setExpanded(bool expanded);
    Gtk::Button& toggle() { return button_; }
    std::function<void(bool)> onToggle;

private:
    bool expanded_ = false;
    Gtk::Button button_;
    Gtk::Box row_{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Image chevron_;
    Gtk::Separator divider_;
    Gtk::Widget& content_;
};

class ConnectionDetailsView : public Gtk::Box {
public:
    using BoolFeed = std::function<Subscription(std::function<void(bool)>)>;
    using NameFeed = std::function<Subscription(std::function<void(const std::optional<std::string>&)>)>;
    struct Inputs {
        std::shared_ptr<ConnectionMetrics> metrics;
        // Deliver the current value first, then each change.
        BoolFeed connected;
        std::optional<Date> startedAt;
        std::optional<std::string> peerName;
        std::string peerSymbol = "desktopcomputer";
        std::optional<session::LocalDirectRoute> localRoute;
        NameFeed peerNameUpdates;
        std::string connectionKind;
        std::string direction;
        std::string signaling;
        std::optional<protocol::ConnectionPublicKeys> localKeys, peerKeys;
    };
    static Inputs forRegisteredSession(session::LinkStatus& session, std::optional<std::string> peerName,
                                       std::shared_ptr<ConnectionMetrics> metrics);
    // Without metrics: the shared object of the model's transport.
    static Inputs forGuestConnection(guest::GuestConnectionModel& model, std::optional<std::string> peerName,
                                     std::shared_ptr<ConnectionMetrics> metrics = nullptr,
                                     std::shared_ptr<Clock> clock = Clock::system());

    ConnectionDetailsView(Inputs inputs, std::function<void()> dismiss, std::shared_ptr<Clock> clock = Clock::system());
    ~ConnectionDetailsView() override;

    const Inputs& inputs() const { return inputs_; }
    std::string displayedPeerName() const;
    bool wide() const { return columns_ && columns_->wide(); }
    // The texts of the status chips, in order (the elapsed time last when shown).
    std::vector<std::string> chipTexts() const;
    // Every disclosure on the page by its title.
    DetailDisclosure* disclosure(const std::string& title) const;
    ConnectedRouteDiagram* routeDiagram() const { return routeDiagram_; }
    HotspotPeerDiagram* hotspotDiagram() const { return hotspot_; }

private:
    void refresh();
    void rebuildChips();
    void tickElapsed();
    Gtk::Box& card(Gtk::Box& into, const std::string& title);
    DetailDisclosure& disclose(Gtk::Box& into, const std::string& key, Gtk::Widget& label, Gtk::Widget& content);
    void buildConnectionCard(Gtk::Box& rows);
    void buildNetworkCard(Gtk::Box& rows);
    void buildEncryptionCards(Gtk::Box& encryption, Gtk::Box& keys);
    Gtk::Widget& statisticsContent();

    Inputs inputs_;
    std::function<void()> dismiss_;
    std::shared_ptr<Clock> clock_;
    std::optional<std::string> livePeerName_;
    std::map<std::string, bool> expanded_;
    std::map<std::string, DetailDisclosure*> disclosures_;
    std::unique_ptr<MetricsObserver> observer_;
    Subscription connected_, names_, sample_, failed_;
    std::function<void()> cancelTick_;
    bool closing_ = false;

    Gtk::Box top_{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Label heading_;
    Gtk::Button close_;
    Gtk::ScrolledWindow scroll_;
    Gtk::Box page_{Gtk::Orientation::VERTICAL, 22};
    Gtk::Box header_{Gtk::Orientation::VERTICAL, 14};
    ConnectedRouteDiagram* routeDiagram_ = nullptr;
    HotspotPeerDiagram* hotspot_ = nullptr;
    Gtk::Box chipSlot_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Label* elapsedChip_ = nullptr;
    Gtk::Label* elapsedTwin_ = nullptr;  // the same chip in the stacked arrangement
    std::vector<std::string> chipTexts_;
    Gtk::Box left_{Gtk::Orientation::VERTICAL, 18}, right_{Gtk::Orientation::VERTICAL, 18};
    ColumnSwitch* columns_ = nullptr;
    WidthLimit* limit_ = nullptr;
};

}  // namespace vexa::dashboard::views
