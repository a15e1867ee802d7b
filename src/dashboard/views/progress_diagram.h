#pragma once
// The card that pictures an outgoing set-up while it runs: the direct-route diagram or the signal map,
// then the stage's glyph, title, fallback line and hint, and five progress dots (left out at
// accessibility text sizes). It holds nothing of its own: each new progress value redraws it, and a
// new stage restarts the picture's animation.
#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "dashboard/signal_map.h"
#include "dashboard/views/drawing.h"
#include "dashboard/views/hotspot_peer_diagram.h"
#include "dashboard/views/route_diagrams.h"

namespace vexa::dashboard::views {

class ConnectionProgressDiagram : public Gtk::Box {
public:
    ConnectionProgressDiagram(ConnectionProgress progress, std::string peerName,
                              std::string peerSymbol = "desktopcomputer",
                              std::optional<bool> accessibilitySize = std::nullopt);
    void update(ConnectionProgress progress, std::string peerName, std::string peerSymbol = "desktopcomputer");

    SignalMapView* signalMap() const { return signalMap_; }
    HotspotPeerDiagram* hotspotDiagram() const { return hotspot_; }
    bool showsDots() const { return dots_ != nullptr; }
    std::string title() const { return title_.get_text(); }
    std::string hint() const { return hint_.get_text(); }
    std::optional<std::string> fallback() const;

private:
    void rebuildPicture();
    void refresh();

    ConnectionProgress progress_;
    std::string peerName_, peerSymbol_;
    Gtk::Box picture_{Gtk::Orientation::VERTICAL, 0};
    std::unique_ptr<Gtk::Widget> pictureContent_;
    SignalMapView* signalMap_ = nullptr;
    HotspotPeerDiagram* hotspot_ = nullptr;
    Gtk::Separator divider_;
    Gtk::Box row_{Gtk::Orientation::HORIZONTAL, 10};
    ConnectionGlyph glyph_;
    Gtk::Box texts_{Gtk::Orientation::VERTICAL, 3};
    Gtk::Label title_, fallback_, hint_;
    DrawnArea* dots_ = nullptr;
};

}  // namespace vexa::dashboard::views
