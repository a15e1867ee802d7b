#pragma once
// The drawings of how a connection travels: the signal map of a set-up through the push service or the
// cloud database (dotted backdrop, wires, the packet, chips and nodes), and the route of an established
// connection between this Mac and the peer. Each is one widget drawn into its snapshot; the animation
// redraws at most 24 times a second from the time since the widget was made, and stands still with
// "gtk-enable-animations" off.
#include <gtkmm.h>

#include <chrono>
#include <optional>
#include <string>

#include "dashboard/signal_map.h"
#include "dashboard/views/drawing.h"

namespace vexa::dashboard::views {

// The point at `fraction` of the wire's length, measured along the flattened curve.
Point pointAlong(const WirePath& path, double fraction);
// Dots on a 14-point grid, fading from the centre towards the edges.
void drawSignalMapBackdrop(GtkSnapshot* snapshot, Gtk::Widget& widget, double width, double height);

class SignalMapView : public DrawnArea {
public:
    SignalMapView(ConnectionProgress progress, std::string peerName, std::string peerSymbol);
    ~SignalMapView() override;
    // A new stage restarts the animation.
    void update(ConnectionProgress progress, std::string peerName, std::string peerSymbol);

    bool animating() const { return tick_ != 0; }
    bool paused() const;
    // The packet drawn last and where it stood; none when the stage has none.
    const std::optional<Packet>& packet() const { return packet_; }
    std::optional<Point> packetPoint() const { return packetPoint_; }
    int redraws() const { return redraws_; }

private:
    void draw(GtkSnapshot* snapshot, double width, double height);
    double elapsed() const;
    void startOrStop();

    ConnectionProgress progress_;
    std::string peerName_, peerSymbol_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::optional<Packet> packet_;
    std::optional<Point> packetPoint_;
    guint tick_ = 0;
    sigc::connection animationsSetting_;
    gint64 lastDraw_ = 0;
    int redraws_ = 0;
};

class ConnectedRouteDiagram : public DrawnArea {
public:
    ConnectedRouteDiagram(std::string localName, std::string peerName, std::string peerSymbol,
                          std::optional<transport::ConnectionStatistics> stats);
    void update(std::string peerName, std::string peerSymbol, std::optional<transport::ConnectionStatistics> stats);
    const std::optional<transport::ConnectionStatistics>& stats() const { return stats_; }

private:
    void draw(GtkSnapshot* snapshot, double width, double height);
    void refresh();
    std::string localName_, peerName_, peerSymbol_;
    std::optional<transport::ConnectionStatistics> stats_;
};

}  // namespace vexa::dashboard::views
