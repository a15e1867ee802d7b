#pragma once
// This Mac and one peer side by side with the direct link between them (same network or hotspot): a line
// and a token along it tell the set-up stage; under the link stands the route's title. The token moves
// only in the three moving stages, at most 24 times a second, and rests at 0.8 s with animations off.
#include <gtkmm.h>

#include <chrono>
#include <optional>
#include <string>

#include "dashboard/hotspot_diagram.h"
#include "dashboard/views/drawing.h"

namespace vexa::dashboard::views {

class HotspotPeerDiagram : public Gtk::Box {
public:
    struct Inputs {
        ConnectionStage stage = ConnectionStage::discovering;
        std::string peerName;
        std::string peerSymbol = "desktopcomputer";
        session::LocalDirectRoute route = session::LocalDirectRoute::sameNetwork;
        std::optional<std::string> localAddress, peerAddress;
    };
    explicit HotspotPeerDiagram(Inputs inputs);
    ~HotspotPeerDiagram() override;
    // New inputs keep the animation's start; a new stage identity is a new diagram.
    void update(Inputs inputs);

    const HotspotFrame& frame() const { return frame_; }
    // The token's centre on the link, in points from the link's start.
    double tokenCentre() const { return tokenCentre_; }
    bool animating() const { return tick_ != 0; }
    const Gtk::Widget& localNode() const { return local_.box; }
    const Gtk::Widget& peerNode() const { return peer_.box; }
    const Gtk::Widget& link() const { return link_; }

private:
    // The two nodes and the link between them, top-aligned, in the widths hotspotColumns gives.
    class Row : public Gtk::Widget {
    public:
        Row(Gtk::Widget& local, Gtk::Widget& link, Gtk::Widget& peer);
        ~Row() override;

    protected:
        Gtk::SizeRequestMode get_request_mode_vfunc() const override;
        void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                           int& minimumBaseline, int& naturalBaseline) const override;
        void size_allocate_vfunc(int width, int height, int baseline) override;

    private:
        int linkMinimum() const;
        void release();
        Gtk::Widget& local_;
        Gtk::Widget& link_;
        Gtk::Widget& peer_;
    };

    struct Node {
        Gtk::Box box{Gtk::Orientation::VERTICAL, 7};
        ConnectionGlyph glyph{"laptopcomputer", 42, {"vexa_secondary_text", "vexa_raised_surface", "vexa_hairline"}};
        Gtk::Label name, address;
    };
    void setUpNode(Node& node);
    void refresh();
    void place(double elapsedSeconds);
    void drawLine(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height);
    void startOrStopAnimation();
    bool reduceMotion() const;
    // The animation time of the frame to draw now: the resting time unless the token moves.
    double frameTime() const;

    Inputs inputs_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    HotspotFrame frame_;
    double tokenCentre_ = 0;
    guint tick_ = 0;
    sigc::connection animationsSetting_;
    gint64 lastDraw_ = 0;
    Node local_, peer_;
    Gtk::Box link_{Gtk::Orientation::VERTICAL, 7};
    Gtk::Overlay overlay_;
    Gtk::DrawingArea line_;
    Gtk::Box token_;
    Gtk::Image tokenImage_;
    Gtk::Label title_;
    // Last: gone first, it lets go of the columns above while they are still there.
    Row row_;
};

}  // namespace vexa::dashboard::views
