#include "dashboard/views/hotspot_peer_diagram.h"

#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

HotspotPeerDiagram::HotspotPeerDiagram(Inputs inputs)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0), inputs_(std::move(inputs)) {
    ui::installStyles();
    set_valign(Gtk::Align::START);
    set_margin_start(8);
    set_margin_end(8);
    set_margin_top(12);
    set_margin_bottom(12);
    setUpNode(local_);
    setUpNode(peer_);

    line_.set_content_height(42);
    line_.set_hexpand(true);
    line_.set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) { drawLine(cr, w, h); });
    token_.add_css_class("hotspot-token");
    token_.set_halign(Gtk::Align::START);
    token_.set_valign(Gtk::Align::CENTER);
    token_.set_size_request(static_cast<int>(hotspotTokenSide), static_cast<int>(hotspotTokenSide));
    tokenImage_.set_pixel_size(13);
    tokenImage_.set_hexpand(true);
    tokenImage_.set_vexpand(true);
    token_.append(tokenImage_);
    overlay_.set_child(line_);
    overlay_.add_overlay(token_);
    overlay_.set_hexpand(true);
    // The token follows the link's width.
    line_.signal_resize().connect([this](int, int) { place(frameTime()); });
    title_.add_css_class("hotspot-title");
    title_.set_wrap(true);
    title_.set_justify(Gtk::Justification::CENTER);
    link_.set_hexpand(true);
    link_.append(overlay_);
    link_.append(title_);

    append(local_.box);
    append(link_);
    append(peer_.box);
    for (Gtk::Widget* child : {static_cast<Gtk::Widget*>(&local_.box), static_cast<Gtk::Widget*>(&link_),
                               static_cast<Gtk::Widget*>(&peer_.box)})
        ui::hideFromAccessibility(*child);

    if (auto settings = Gtk::Settings::get_default())
        animationsSetting_ =
            settings->property_gtk_enable_animations().signal_changed().connect([this] { startOrStopAnimation(); });
    signal_map().connect([this] { startOrStopAnimation(); });
    signal_unmap().connect([this] { startOrStopAnimation(); });
    refresh();
}

HotspotPeerDiagram::~HotspotPeerDiagram() {
    // The setting outlives the widget.
    animationsSetting_.disconnect();
    if (tick_) remove_tick_callback(tick_);
}

void HotspotPeerDiagram::setUpNode(Node& node) {
    node.box.add_css_class("hotspot-node");
    node.box.set_size_request(54, -1);
    for (auto* label : {&node.name, &node.address}) {
        label->set_lines(2);
        label->set_wrap(true);
        label->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
        label->set_justify(Gtk::Justification::CENTER);
        label->set_max_width_chars(12);
    }
    node.name.add_css_class("hotspot-node-name");
    node.address.add_css_class("hotspot-node-address");
    node.box.append(node.glyph);
    node.box.append(node.name);
    node.box.append(node.address);
}

void HotspotPeerDiagram::update(Inputs inputs) {
    inputs_ = std::move(inputs);
    refresh();
}

bool HotspotPeerDiagram::reduceMotion() const {
    auto settings = Gtk::Settings::get_default();
    return settings && !settings->property_gtk_enable_animations().get_value();
}

double HotspotPeerDiagram::frameTime() const {
    if (!hotspotAnimates(inputs_.stage, reduceMotion())) return hotspotRestingTime;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
}

void HotspotPeerDiagram::refresh() {
    const auto colours = hotspotGlyphColours(inputs_.stage);
    const ConnectionGlyph::Colours tone{colours.tint, colours.fill, colours.border};
    local_.glyph.set("laptopcomputer", tone);
    peer_.glyph.set(inputs_.peerSymbol, tone);
    local_.name.set_text(ui::thisMacName());
    peer_.name.set_text(inputs_.peerName);
    local_.address.set_text(inputs_.localAddress.value_or(""));
    local_.address.set_visible(inputs_.localAddress.has_value());
    peer_.address.set_text(inputs_.peerAddress.value_or(""));
    peer_.address.set_visible(inputs_.peerAddress.has_value());
    title_.set_text(directRouteTitle(inputs_.route));
    set_name(hotspotDiagramIdentifier(inputs_.route));
    ui::accessibleLabel(*this, hotspotAccessibilityLabel(inputs_.peerName));
    ui::accessibleValue(*this, hotspotAccessibilityValue(inputs_.route, inputs_.localAddress, inputs_.peerAddress));
    place(frameTime());
    startOrStopAnimation();
}

void HotspotPeerDiagram::place(double elapsedSeconds) {
    const auto next = hotspotFrame(inputs_.stage, elapsedSeconds);
    if (next.tokenSymbol != frame_.tokenSymbol) tokenImage_.set_from_icon_name(ui::iconForSymbol(next.tokenSymbol));
    frame_ = next;
    tokenCentre_ = hotspotTokenCentre(frame_.position, line_.get_width());
    token_.set_margin_start(static_cast<int>(std::lround(tokenCentre_ - hotspotTokenSide / 2)));
    line_.queue_draw();
}

void HotspotPeerDiagram::drawLine(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
    const auto colour = paletteColour(*this, frame_.solidLine ? "vexa_accent" : "vexa_accent_border");
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
    cr->set_line_width(2);
    cr->set_line_cap(Cairo::Context::LineCap::ROUND);
    cr->set_line_join(Cairo::Context::LineJoin::MITER);
    cr->set_miter_limit(10);
    if (!frame_.solidLine) cr->set_dash(std::vector<double>{3, 4}, 0);
    cr->move_to(0, height / 2.0);
    cr->line_to(width, height / 2.0);
    cr->stroke();
}

void HotspotPeerDiagram::startOrStopAnimation() {
    const bool wanted = get_mapped() && hotspotAnimates(inputs_.stage, reduceMotion());
    if (wanted == (tick_ != 0)) {
        if (!wanted) place(frameTime());
        return;
    }
    if (!wanted) {
        remove_tick_callback(tick_);
        tick_ = 0;
        place(frameTime());
        return;
    }
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
        // At most 24 redraws a second.
        const gint64 now = clock->get_frame_time();
        if (now - lastDraw_ >= 1'000'000 / 24) {
            lastDraw_ = now;
            place(frameTime());
        }
        return true;
    });
}

}  // namespace vexa::dashboard::views
