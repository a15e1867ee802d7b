/*
 * Builds the compact status block for a connection and a small latency label, both fed by shared
 * connection metrics. A factory turns a session or a guest connection into Inputs, whose closures
 * create the metrics and the details page later, when the view asks for them. The constructor
 * obtains the metrics once and passes the same object to the observer, the grid and the details
 * page. Changes to the sample or the failure flag then flow from the metrics into the widgets.
 */
#include "dashboard/views/status_sections.h"

#include "base/strings.h"
#include "dashboard/connection_texts.h"
#include "dashboard/views/drawing.h"
#include "session/link_status.h"
#include "session/personal_directory.h"
#include "ui/style_sheet.h"

namespace vexa::dashboard::views {

// The session is captured by reference in the metrics and detail closures, so it must outlive
// these inputs and the view made from them.
ConnectionStatusSections::Inputs ConnectionStatusSections::forSession(session::LinkStatus& session,
                                                                      std::optional<std::string> peerName,
                                                                      bool isVisible, bool showsDetailsLink,
                                                                      std::shared_ptr<Clock> clock) {
    Inputs in;
    in.metrics = [&session, clock] { return ConnectionMetrics::forSession(session, clock); };
    // A name passed in wins, then the session's current one, then a generic title. This is read
    // once, so a later rename does not reach these inputs.
    in.name = peerName ? *peerName : session.peerDisplayName().get().value_or(localized("device.remote.title"));
    in.startedAt = session.connectedAt();
    in.isVisible = isVisible;
    in.showsDetailsLink = showsDetailsLink;
    const auto& route = session.registeredConnectionRoute();
    in.localRoute = localRouteFor(route);
    const auto& keys = session.signalingKeys();
    // Without signaling keys there is no fingerprint to pass, so the symbol must come from the
    // remaining arguments.
    in.peerSymbol =
        registeredPeerSymbol(keys ? std::optional<std::string>(keys->peer.fingerprint) : std::nullopt,
                             session.personalDirectory().devices().get(), session.isConnectingToPeer().get(), route);
    in.detail = [&session, peerName, clock](std::shared_ptr<ConnectionMetrics> metrics, std::function<void()> dismiss) {
        return std::make_unique<ConnectionDetailsView>(
            ConnectionDetailsView::forRegisteredSession(session, peerName, std::move(metrics)), std::move(dismiss),
            clock);
    };
    return in;
}

// Leaves the details link off and the direct route empty, so the plain diagram is drawn and
// `detail` goes unused unless the caller switches the link on. The guest must outlive the
// closures.
ConnectionStatusSections::Inputs ConnectionStatusSections::forGuestConnection(guest::GuestConnectionModel& guest,
                                                                              std::string name,
                                                                              std::shared_ptr<Clock> clock) {
    Inputs in;
    in.metrics = [&guest, clock] { return ConnectionMetrics::forGuestConnection(guest, clock); };
    in.name = name;
    in.startedAt = guest.connectedAt;
    in.peerSymbol = "desktopcomputer";
    in.detail = [&guest, name, clock](std::shared_ptr<ConnectionMetrics> metrics, std::function<void()> dismiss) {
        return std::make_unique<ConnectionDetailsView>(
            ConnectionDetailsView::forGuestConnection(guest, name, std::move(metrics), clock), std::move(dismiss),
            clock);
    };
    return in;
}

ConnectionStatusSections::ConnectionStatusSections(Inputs inputs, std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12), inputs_(std::move(inputs)) {
    ui::installStyles();
    // Metrics may be absent. The picture and grid are still built, but nothing observes or updates
    // them.
    metrics_ = inputs_.metrics ? inputs_.metrics() : nullptr;

    block_.set_halign(Gtk::Align::FILL);
    block_.set_hexpand(true);
    block_.set_name("connection.status");
    // A direct route gets the hotspot drawing and any other connection the plain device diagram.
    // Only the former uses the peer symbol from the inputs.
    if (!inputs_.localRoute) {
        auto diagram = std::make_unique<ui::DeviceConnectionDiagram>(ui::thisMacName(), inputs_.name, "desktopcomputer",
                                                                     ui::DeviceConnectionDiagram::State::connected);
        diagram->set_margin_bottom(4);
        picture_ = std::move(diagram);
    } else {
        picture_ = std::make_unique<HotspotPeerDiagram>(HotspotPeerDiagram::Inputs{
            ConnectionStage::connected, inputs_.name, inputs_.peerSymbol, *inputs_.localRoute, {}, {}});
    }
    block_.append(*picture_);
    ConnectionTrafficGrid::Options options;
    options.idPrefix = "connection.status";
    options.showsElapsed = true;
    options.columnAlignment = Gtk::Align::START;
    options.frameAlignment = Gtk::Align::START;
    options.metricClass = "status-metric";
    // Managed by its parent, so block_ keeps the grid alive and this pointer stays valid as long
    // as the block holds it.
    grid_ = Gtk::make_managed<ConnectionTrafficGrid>(options, clock);
    grid_->setStartedAt(inputs_.startedAt);
    block_.append(*grid_);
    append(block_);

    if (metrics_) {
        observer_ = std::make_unique<MetricsObserver>(block_, metrics_, inputs_.isVisible, false);
        // Either signal redraws from both current values, so the grid never combines a new sample
        // with a remembered failure flag.
        const auto update = [this](const auto&) { grid_->update(metrics_->sample.get(), metrics_->failed.get()); };
        sample_ = metrics_->sample.observe(update);
        failed_ = metrics_->failed.observe(update);
        // Fills the grid from what the metrics already hold, which matters when another view has
        // been sampling them before this one appeared.
        grid_->update(metrics_->sample.get(), metrics_->failed.get());
    }
    if (inputs_.showsDetailsLink) {
        button_ = std::make_unique<ui::ConnectionDetailsButton>(
            localized("connection.details.title"),
            [this](std::function<void()> dismiss) -> std::unique_ptr<Gtk::Widget> {
                if (!inputs_.detail) return nullptr;
                // The page receives this view's metrics object, not a new one, so both show the
                // same figures.
                return inputs_.detail(metrics_, std::move(dismiss));
            });
        button_->set_halign(Gtk::Align::START);
        append(*button_);
    }
}

// Turns the observing on or off without hiding the widget. With no metrics there is no observer,
// and just the flag is kept.
void ConnectionStatusSections::setVisible(bool visible) {
    inputs_.isVisible = visible;
    if (observer_) observer_->setEnabled(visible);
}

// observer_ is initialised from metrics_, which works because the class declares metrics_ first.
// Keep that order.
ConnectionLatencyLabel::ConnectionLatencyLabel(std::shared_ptr<ConnectionMetrics> metrics, bool includePath)
    : metrics_(std::move(metrics)), includePath_(includePath), observer_(*this, metrics_, true, false) {
    ui::installStyles();
    add_css_class("status-latency");
    add_css_class("vexa-caption");
    set_name("connection.latency");
    if (metrics_) sample_ = metrics_->sample.observe([this](const auto&) { refresh(); });
    refresh();
}

// Missing metrics are treated like a missing sample, so the label shows the placeholder text. The
// accessible name says whether the path is part of the value.
void ConnectionLatencyLabel::refresh() {
    const auto text = latencyLabelText(metrics_ ? metrics_->sample.get() : std::nullopt, includePath_);
    set_text(text);
    ui::accessibleLabel(*this, localized(includePath_ ? "statistics.path.and.latency" : "statistics.round.trip.time"));
    ui::accessibleValue(*this, text);
}

}  // namespace vexa::dashboard::views
