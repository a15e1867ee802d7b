/*
 * Shows two nodes with a link between them, on which a dashed or solid line and a token tell the
 * stage. update stores new inputs and refresh carries them into texts, glyphs and accessible
 * values; place then turns a time into a frame and moves the token. frameTime picks that time, and
 * startOrStopAnimation keeps a tick callback only while the diagram is mapped, the stage moves and
 * animations are on. Row measures and allocates with the same column function, so the heights it
 * reports fit the widths its children get.
 */
#include "dashboard/views/hotspot_peer_diagram.h"

#include <algorithm>

#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

// row_ is handed references to the boxes and parents them at once, so they must be declared before
// it.
HotspotPeerDiagram::HotspotPeerDiagram(Inputs inputs)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0), inputs_(std::move(inputs)), row_(local_.box, link_, peer_.box) {
    ui::installStyles();
    set_valign(Gtk::Align::START);
    set_margin_start(8);
    set_margin_end(8);
    set_margin_top(12);
    set_margin_bottom(12);
    setUpNode(local_);
    setUpNode(peer_);

    // The height equals the 42 of the glyph tiles that head the nodes, so a line at half height
    // runs level with their middle.
    line_.set_content_height(42);
    line_.set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) { drawLine(cr, w, h); });
    token_.add_css_class("hotspot-token");
    // place positions the token through its start margin, which is the distance from the line's
    // start only with this alignment.
    token_.set_halign(Gtk::Align::START);
    token_.set_valign(Gtk::Align::CENTER);
    token_.set_size_request(static_cast<int>(hotspotTokenSide), static_cast<int>(hotspotTokenSide));
    tokenImage_.set_pixel_size(13);
    tokenImage_.set_hexpand(true);
    tokenImage_.set_vexpand(true);
    token_.append(tokenImage_);
    overlay_.set_child(line_);
    overlay_.add_overlay(token_);
    // The token follows the link's width.
    line_.signal_resize().connect([this](int, int) { place(frameTime()); });
    title_.add_css_class("hotspot-title");
    title_.add_css_class("vexa-caption-2");
    title_.set_wrap(true);
    title_.set_justify(Gtk::Justification::CENTER);
    link_.append(overlay_);
    link_.append(title_);

    row_.set_hexpand(true);
    append(row_);
    // The diagram speaks as one element: refresh gives it a label and a value, and the parts would
    // only repeat them.
    for (Gtk::Widget* child : {static_cast<Gtk::Widget*>(&local_.box), static_cast<Gtk::Widget*>(&link_),
                               static_cast<Gtk::Widget*>(&peer_.box)})
        ui::hideFromAccessibility(*child);

    if (auto settings = Gtk::Settings::get_default())
        animationsSetting_ =
            settings->property_gtk_enable_animations().signal_changed().connect([this] { startOrStopAnimation(); });
    // Mapping and unmapping both ask again whether to animate, so a hidden diagram has no tick
    // callback.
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
    // The row sets the node's width; its texts wrap in it, two lines at most, cut in the middle.
    for (auto* label : {&node.name, &node.address}) {
        label->set_lines(2);
        label->set_wrap(true);
        label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
        label->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
        label->set_justify(Gtk::Justification::CENTER);
    }
    node.name.add_css_class("hotspot-node-name");
    node.name.add_css_class("vexa-caption");
    node.address.add_css_class("hotspot-node-address");
    node.address.add_css_class("vexa-caption-2");
    node.box.append(node.glyph);
    node.box.append(node.name);
    node.box.append(node.address);
}

// The children are members of the diagram, not managed widgets; the row only parents them and has
// to let go of them before it is finalized.
HotspotPeerDiagram::Row::Row(Gtk::Widget& local, Gtk::Widget& link, Gtk::Widget& peer)
    : Glib::ObjectBase("VexaHotspotRow"), local_(local), link_(link), peer_(peer) {
    for (Gtk::Widget* child : {&local_, &link_, &peer_}) child->set_parent(*this);
    // Both this signal and the destructor release the children; whichever comes second finds none
    // left.
    signal_destroy().connect([this] { release(); });
}

HotspotPeerDiagram::Row::~Row() { release(); }

void HotspotPeerDiagram::Row::release() {
    // Destroyed with its parent, the object may be gone before the wrapper.
    if (!gobj() || !GTK_IS_WIDGET(gobj())) return;
    while (auto* child = get_first_child()) child->unparent();
}

Gtk::SizeRequestMode HotspotPeerDiagram::Row::get_request_mode_vfunc() const {
    // Wrapped texts get taller as their column narrows, so the height depends on the width.
    return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH;
}

int HotspotPeerDiagram::Row::linkMinimum() const {
    int minimum = 0, natural = 0, ignored = 0;
    link_.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, ignored, ignored);
    return minimum;
}

void HotspotPeerDiagram::Row::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                                            int& minimumBaseline, int& naturalBaseline) const {
    minimumBaseline = naturalBaseline = -1;
    int linkMin = 0, linkNatural = 0, ignored = 0;
    link_.measure(Gtk::Orientation::HORIZONTAL, -1, linkMin, linkNatural, ignored, ignored);
    const int narrowest = 2 * hotspotNodeMinimumWidth + linkMin;
    // The upper bound is raised to narrowest when a wide link exceeds the row maximum, since
    // std::clamp is undefined with its low bound above the high one.
    const int ideal = std::clamp(2 * hotspotNodeIdealWidth + linkNatural, narrowest,
                                 std::max(narrowest, hotspotRowMaximumWidth));
    if (orientation == Gtk::Orientation::HORIZONTAL) {
        minimum = narrowest;
        natural = ideal;
        return;
    }
    // A negative size means no width is given yet; the height is then worked out for the natural
    // width.
    const auto columns = hotspotColumns(forSize < 0 ? ideal : forSize, linkMin);
    minimum = natural = 0;
    for (const auto& [child, width] : {std::pair<const Gtk::Widget*, int>{&local_, columns.node},
                                       {&link_, columns.link}, {&peer_, columns.node}}) {
        int childMinimum = 0, childNatural = 0;
        child->measure(Gtk::Orientation::VERTICAL, width, childMinimum, childNatural, ignored, ignored);
        minimum = std::max(minimum, childMinimum);
        natural = std::max(natural, childNatural);
    }
}

void HotspotPeerDiagram::Row::size_allocate_vfunc(int width, int, int) {
    const auto columns = hotspotColumns(width, linkMinimum());
    // A row wider than the maximum is centred: at a width of 944 and a maximum of 620 the first
    // node starts at 162. Narrower rows start at 0.
    int x = (width - std::min(width, hotspotRowMaximumWidth)) / 2;
    for (const auto& [child, childWidth] : {std::pair<Gtk::Widget*, int>{&local_, columns.node},
                                            {&link_, columns.link}, {&peer_, columns.node}}) {
        // Top-aligned, each as high as it needs at its width.
        int childMinimum = 0, childNatural = 0, ignored = 0;
        child->measure(Gtk::Orientation::VERTICAL, childWidth, childMinimum, childNatural, ignored, ignored);
        child->size_allocate(Gtk::Allocation(x, 0, childWidth, childNatural), -1);
        x += childWidth;
    }
}

void HotspotPeerDiagram::update(Inputs inputs) {
    inputs_ = std::move(inputs);
    refresh();
}

bool HotspotPeerDiagram::reduceMotion() const {
    auto settings = Gtk::Settings::get_default();
    // Without a settings object motion counts as allowed.
    return settings && !settings->property_gtk_enable_animations().get_value();
}

double HotspotPeerDiagram::frameTime() const {
    if (!hotspotAnimates(inputs_.stage, reduceMotion())) return hotspotRestingTime;
    // The time runs from construction and not from the last update, so new inputs don't throw the
    // token back to the start.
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
    // A missing address hides its label, so the node box leaves no gap for it.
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
    // The icon is looked up only when the symbol changes, as place runs many times a second during
    // the animation.
    if (next.tokenSymbol != frame_.tokenSymbol) tokenImage_.set_from_icon_name(ui::iconForSymbol(next.tokenSymbol));
    frame_ = next;
    // The line's width is 0 before its first allocation; the resize handler places the token again
    // once it is known.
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
    // Round caps add 1 at both ends of a dash at line width 2, so 3 on and 4 off looks like dashes
    // of 5 with gaps of 2.
    if (!frame_.solidLine) cr->set_dash(std::vector<double>{3, 4}, 0);
    cr->move_to(0, height / 2.0);
    cr->line_to(width, height / 2.0);
    cr->stroke();
}

void HotspotPeerDiagram::startOrStopAnimation() {
    const bool wanted = get_mapped() && hotspotAnimates(inputs_.stage, reduceMotion());
    // Nothing to start or stop, but a resting diagram is still placed again, as its stage or the
    // setting may have changed.
    if (wanted == (tick_ != 0)) {
        if (!wanted) place(frameTime());
        return;
    }
    if (!wanted) {
        remove_tick_callback(tick_);
        tick_ = 0;
        // After the stop the token is drawn once more; with animations off this puts it at the
        // resting time instead of where the last tick left it.
        place(frameTime());
        return;
    }
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
        // At most 24 redraws a second.
        const gint64 now = clock->get_frame_time();
        // Frame times are in microseconds, so the gap must reach 41666. At 60 Hz frames come about
        // 16667 apart and each third one passes, which makes 20 redraws a second.
        if (now - lastDraw_ >= 1'000'000 / 24) {
            lastDraw_ = now;
            // The position follows from elapsed time, not from a count of ticks, so skipped frames
            // don't slow the token.
            place(frameTime());
        }
        return true;
    });
}

}  // namespace vexa::dashboard::views
