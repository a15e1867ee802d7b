#pragma once
// The compact live status of one connection that other pages embed: the route picture and the traffic
// grid (observing while on screen and visible), optionally a button that opens the details page; and the
// latency label shown beside a peer.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/views/details_view.h"
#include "dashboard/views/hotspot_peer_diagram.h"
#include "dashboard/views/traffic_views.h"
#include "ui/widgets.h"

namespace vexa::session {
class LinkStatus;
}

namespace vexa::dashboard::views {

class ConnectionStatusSections : public Gtk::Box {
public:
    // The page of this connection for the given metrics; it closes the sheet through `dismiss`.
    using Detail =
        std::function<std::unique_ptr<Gtk::Widget>(std::shared_ptr<ConnectionMetrics>, std::function<void()> dismiss)>;
    struct Inputs {
        std::function<std::shared_ptr<ConnectionMetrics>()> metrics;  // called once, when first needed
        std::string name;
        std::optional<Date> startedAt;
        bool isVisible = true;
        bool showsDetailsLink = false;
        std::optional<session::LocalDirectRoute> localRoute;
        std::string peerSymbol = "desktopcomputer";
        Detail detail;
    };
    static Inputs forSession(session::LinkStatus& session, std::optional<std::string> peerName, bool isVisible,
                             bool showsDetailsLink, std::shared_ptr<Clock> clock = Clock::system());
    static Inputs forGuestConnection(guest::GuestConnectionModel& guest, std::string name,
                                     std::shared_ptr<Clock> clock = Clock::system());

    explicit ConnectionStatusSections(Inputs inputs, std::shared_ptr<Clock> clock = Clock::system());

    void setVisible(bool visible);
    const std::shared_ptr<ConnectionMetrics>& metrics() const { return metrics_; }
    Gtk::Box& statusBlock() { return block_; }
    ConnectionTrafficGrid& trafficGrid() { return *grid_; }
    ui::ConnectionDetailsButton* detailsButton() const { return button_.get(); }

private:
    Inputs inputs_;
    std::shared_ptr<ConnectionMetrics> metrics_;
    Gtk::Box block_{Gtk::Orientation::VERTICAL, 10};
    std::unique_ptr<Gtk::Widget> picture_;
    ConnectionTrafficGrid* grid_ = nullptr;
    std::unique_ptr<MetricsObserver> observer_;
    Subscription sample_, failed_;
    std::unique_ptr<ui::ConnectionDetailsButton> button_;
};

class ConnectionLatencyLabel : public Gtk::Label {
public:
    ConnectionLatencyLabel(std::shared_ptr<ConnectionMetrics> metrics, bool includePath);

private:
    void refresh();
    std::shared_ptr<ConnectionMetrics> metrics_;
    bool includePath_;
    MetricsObserver observer_;
    Subscription sample_;
};

}  // namespace vexa::dashboard::views
