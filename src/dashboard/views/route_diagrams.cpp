/*
 * Paints two widgets by hand into a GtkSnapshot: the map of a connection being set up and the
 * route of an established one. In both, update() stores new values, adjusts the natural size and
 * queues a redraw, and draw() works out the geometry again from the current width, so no positions
 * have to be kept in step. The map also has a tick callback that only asks for redraws; where the
 * packet stands follows from the time since the stage began. Lines go through cairo, the rest
 * through the shared drawing helpers, and the order of the calls decides what covers what.
 */
#include "dashboard/views/route_diagrams.h"

#include <cmath>
#include <vector>

#include "base/strings.h"
#include "dashboard/connection_texts.h"
#include "dashboard/palette.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

namespace {

using Stage = ConnectionStage;
using DiagramRoute = transport::ConnectionStatistics::DiagramRoute;

void source(cairo_t* cr, const Gdk::RGBA& c) {
    cairo_set_source_rgba(cr, c.get_red(), c.get_green(), c.get_blue(), c.get_alpha());
}

// Only adds the path; the caller strokes or flattens it. Both control points are needed for a
// curve, otherwise the wire is a straight line. The map's strokes and pointAlong share this
// function, which keeps the packet exactly on the drawn wire.
void tracePath(cairo_t* cr, const WirePath& path) {
    cairo_move_to(cr, path.start.x, path.start.y);
    if (path.control1 && path.control2)
        cairo_curve_to(cr, path.control1->x, path.control1->y, path.control2->x, path.control2->y, path.end.x,
                       path.end.y);
    else cairo_line_to(cr, path.end.x, path.end.y);
}

// The drawing takes its place in the snapshot's order when this is called, and whatever falls
// outside the bounds is cut off. The caller owns the returned context and must destroy it.
cairo_t* canvas(GtkSnapshot* snapshot, double width, double height) {
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    return gtk_snapshot_append_cairo(snapshot, &bounds);
}

// Without a settings object, as when there is no display, motion counts as allowed.
bool reduceMotion() {
    auto settings = Gtk::Settings::get_default();
    return settings && !settings->property_gtk_enable_animations().get_value();
}

// A circle badge of 29 points with a symbol of 14.
void drawBadge(GtkSnapshot* snapshot, Gtk::Widget& widget, const std::string& symbol, double x, double y, bool active) {
    // x and y are the centre; a corner radius of 14.5, half of 29, makes the box a circle.
    drawRoundedBox(snapshot, x - 14.5, y - 14.5, 29, 29, 14.5, paletteColour(widget, palette::cardBackground),
                   paletteColour(widget, active ? palette::activeBorder : palette::strongBorder));
    drawSymbol(snapshot, widget, symbol, x, y, 14,
               paletteColour(widget, active ? palette::activeTint : palette::mutedText));
}

}  // namespace

// Lets cairo flatten the curve into short straight pieces, adds up their lengths, then walks along
// them until the wanted distance is used up. Equal steps of the fraction thus cover equal
// distances, which the curve's own parameter would not give.
Point pointAlong(const WirePath& path, double fraction) {
    // The surface is there only because a cairo context needs one; nothing is painted on it, so
    // one pixel is enough.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(surface);
    tracePath(cr, path);
    cairo_path_t* flat = cairo_copy_path_flat(cr);
    std::vector<Point> points;
    // Each element is a header followed by its points, and header.length counts the header too, so
    // the step lands on the next header. A flattened path holds no curves: its moves and lines
    // have a single point, right after the header.
    for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
        const auto& header = flat->data[i].header;
        if (header.type == CAIRO_PATH_MOVE_TO || header.type == CAIRO_PATH_LINE_TO)
            points.push_back({flat->data[i + 1].point.x, flat->data[i + 1].point.y});
    }
    cairo_path_destroy(flat);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    // A path that cairo could not build comes back with no data, which leaves no length to
    // measure. The points have been copied by now, so the cairo objects are already released on
    // this way out too.
    if (points.size() < 2) return path.start;
    double total = 0;
    for (std::size_t i = 1; i < points.size(); ++i)
        total += std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
    // With pieces of 30 and 70 and a fraction of 0.5, 50 remain. The first piece uses up 30, and
    // the other 20 lie 20/70, about 0.29, of the way into the second.
    double remaining = std::clamp(fraction, 0.0, 1.0) * total;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const double piece = std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
        // Pieces without length are passed over, as dividing by them would give no usable
        // position.
        if (piece > 0 && remaining <= piece) {
            const double t = remaining / piece;
            return {points[i - 1].x + t * (points[i].x - points[i - 1].x),
                    points[i - 1].y + t * (points[i].y - points[i - 1].y)};
        }
        remaining -= piece;
    }
    // Reached when every piece has no length, or when rounding leaves a trace of distance after
    // the last piece; the end of the wire fits both.
    return points.back();
}

void drawSignalMapBackdrop(GtkSnapshot* snapshot, Gtk::Widget& widget, double width, double height) {
    cairo_t* cr = canvas(snapshot, width, height);
    // The dots are collected in a group so that one fade can be laid over all of them at once,
    // instead of working out an opacity for each dot.
    cairo_push_group(cr);
    source(cr, paletteColour(widget, palette::strongBorder));
    // Starts half a step in, so dots fall at 7, 21, 35 and so on. The shift by the radius of 0.7
    // puts the top left of the dot's box on the grid point and its centre at 7.7.
    for (double y = 7; y < height; y += 14)
        for (double x = 7; x < width; x += 14) {
            cairo_save(cr);
            cairo_translate(cr, x + 0.7, y + 0.7);
            cairo_arc(cr, 0, 0, 0.7, 0, 2 * M_PI);
            // The arc is already in the path, so undoing the shift does not move it. The fill then
            // also clears the path; without that the next arc would be joined to this one by a
            // line.
            cairo_restore(cr);
            cairo_fill(cr);
        }
    cairo_pop_group_to_source(cr);
    // Only the alpha of the gradient counts in a mask. Dots within 12 of the centre keep full
    // strength, fall to 0.18 at a distance of 230 and stay there beyond it, since a cairo gradient
    // extends its last stop.
    cairo_pattern_t* fade = cairo_pattern_create_radial(width / 2, height / 2, 12, width / 2, height / 2, 230);
    cairo_pattern_add_color_stop_rgba(fade, 0, 0, 0, 0, 1);
    cairo_pattern_add_color_stop_rgba(fade, 1, 0, 0, 0, 0.18);
    cairo_mask(cr, fade);
    cairo_pattern_destroy(fade);
    cairo_destroy(cr);
}

// --- SignalMapView -----------------------------------------------------------------------------------------

SignalMapView::SignalMapView(ConnectionProgress progress, std::string peerName, std::string peerSymbol)
    : DrawnArea(300, static_cast<int>(signalMapHeight(progress.usesSTUN)), nullptr),
      progress_(std::move(progress)),
      peerName_(std::move(peerName)),
      peerSymbol_(std::move(peerSymbol)) {
    // The height passed to the base is read from the parameter while it is still intact: the base
    // is initialised before progress_ is moved from it.
    set_hexpand(true);
    ui::hideFromAccessibility(*this);
    // The base gets no drawing callback at first, because draw() reads members that are
    // initialised only after the base.
    setDraw([this](GtkSnapshot* s, double w, double h) { draw(s, w, h); });
    if (auto settings = Gtk::Settings::get_default())
        animationsSetting_ =
            settings->property_gtk_enable_animations().signal_changed().connect([this] { startOrStop(); });
    // An unmapped map needs no frames, so the tick callback goes with the mapping and returns with
    // it.
    signal_map().connect([this] { startOrStop(); });
    signal_unmap().connect([this] { startOrStop(); });
}

SignalMapView::~SignalMapView() {
    // The setting outlives the widget.
    animationsSetting_.disconnect();
    // The callback captures this, so it must not outlive the widget. Zero means that none is
    // installed.
    if (tick_) remove_tick_callback(tick_);
}

void SignalMapView::update(ConnectionProgress progress, std::string peerName, std::string peerSymbol) {
    // Must be compared before progress_ is overwritten, or no change would ever be seen. A new
    // name or symbol within the same stage leaves began_ alone, so the packet does not jump back.
    if (progress.stage != progress_.stage) began_ = std::chrono::steady_clock::now();
    progress_ = std::move(progress);
    peerName_ = std::move(peerName);
    peerSymbol_ = std::move(peerSymbol);
    setNaturalSize(300, static_cast<int>(signalMapHeight(progress_.usesSTUN)));
    startOrStop();
    // startOrStop() asks for no redraw when the running state stays the same, so a paused map
    // would otherwise keep showing the old name.
    queue_draw();
}

bool SignalMapView::paused() const { return signalWiresPaused(progress_.stage, progress_.usesSTUN, reduceMotion()); }

// While paused the time is a constant, so a still map looks the same whenever it is drawn. began_
// is not moved by a pause: ten seconds into a stage, motion switched on again continues at ten
// seconds. The steady clock keeps changes of the system time out of it.
double SignalMapView::elapsed() const {
    if (paused()) return signalRestingTime;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
}

// Can be called after any change, as it acts only when the wanted state differs from the present
// one. tick_ is non-zero exactly while a callback is installed; adding a second would overwrite
// the first id, which could then no longer be removed.
void SignalMapView::startOrStop() {
    const bool wanted = get_mapped() && !paused();
    if (wanted == (tick_ != 0)) return;
    if (!wanted) {
        remove_tick_callback(tick_);
        tick_ = 0;
        // One more frame moves the packet from wherever it was to its resting place.
        queue_draw();
        return;
    }
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
        const gint64 now = clock->get_frame_time();
        // Frame times are in microseconds, so the least gap is 41,666. On a 60 Hz display frames
        // come about 16,667 apart: the second, at 33,333, is too early and the third, at 50,000,
        // draws, which makes 20 redraws a second. Redraws asked for by update() are not held back
        // by this.
        if (now - lastDraw_ >= 1'000'000 / 24) {
            lastDraw_ = now;
            queue_draw();
        }
        return true;
    });
}

// Paints from back to front: backdrop, wires, packet, chips, nodes and last the lock. It also
// records the packet and its point, so packet() and packetPoint() tell what the latest frame
// showed.
void SignalMapView::draw(GtkSnapshot* snapshot, double width, double height) {
    ++redraws_;
    const auto stage = progress_.stage;
    const bool stun = progress_.usesSTUN;
    const auto map = SignalMap::layout(width, height, stun);
    drawSignalMapBackdrop(snapshot, *this, width, height);

    cairo_t* cr = canvas(snapshot, width, height);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, 10);
    for (auto wire : allWires) {
        const auto style = wireStyle(wire, stage, stun);
        // A wire without a style has no part in this stage and is left out.
        if (!style) continue;
        const auto look = wireLook(*style);
        source(cr, paletteColour(*this, look.colour));
        cairo_set_line_width(cr, look.width);
        const double dash[] = {2, 4};
        // Set for every wire, since the context keeps the last dash pattern; a count of 0 switches
        // dashing off for a solid wire.
        cairo_set_dash(cr, dash, look.dashed ? 2 : 0, 0);
        tracePath(cr, wirePath(wire, map));
        cairo_stroke(cr);
    }
    cairo_destroy(cr);

    packet_ = packetPosition(stage, stun, elapsed());
    packetPoint_.reset();
    if (packet_) {
        // The fraction is raised to at least 0.001, which is 0.2 along a wire of length 200.
        // packet_ keeps the value before that, so at the very start the two records can differ by
        // this much.
        const auto at = pointAlong(wirePath(packet_->wire, map), std::max(packet_->fraction, 0.001));
        packetPoint_ = at;
        const auto colour = paletteColour(*this, packetColour(stage));
        if (packet_->kind == PacketKind::dot) {
            drawRoundedBox(snapshot, at.x - 3.5, at.y - 3.5, 7, 7, 3.5, colour, colour, 0);
        } else {
            drawRoundedBox(snapshot, at.x - 9, at.y - 9, 18, 18, 9, paletteColour(*this, palette::cardBackground),
                           colour, 1.3);
            drawSymbol(snapshot, *this, "doc.text", at.x, at.y, 11, colour);
        }
    }

    const auto chip = [&](const std::string& symbol, const std::string& label, Point at, bool active) {
        auto layout = create_pango_layout(label);
        layout->set_font_description(Pango::FontDescription("Sans Semi-Bold 12px"));
        int tw = 0, th = 0;
        layout->get_pixel_size(tw, th);
        // Padding 8, symbol 13, gap 4, the text, padding 8, but at least 76. A text 60 wide gives
        // 93; one 30 wide would give 63 and gets 76.
        const double w = std::max(76.0, 8 + 13 + 4 + tw + 8.0), h = 28;
        const double x = at.x - w / 2, y = at.y - h / 2;
        // The card colour goes down first so that wires ending at the chip do not show through,
        // should the tinted fill above it be translucent.
        drawRoundedBox(snapshot, x, y, w, h, h / 2, paletteColour(*this, palette::cardBackground),
                       paletteColour(*this, palette::cardBackground), 0);
        drawRoundedBox(snapshot, x, y, w, h, h / 2,
                       paletteColour(*this, active ? palette::activeFill : palette::inactiveFill),
                       paletteColour(*this, active ? palette::activeBorder : palette::strongBorder));
        const auto fg = paletteColour(*this, active ? palette::activeTint : palette::mutedText);
        // Measured from the centre and not from the left edge, so a short label stays centred in a
        // chip of the minimum width. With a text 60 wide the content starts 38.5 left of the
        // centre and the text 17 further on, after symbol and gap.
        const double contentX = at.x - (13 + 4 + tw) / 2.0;
        drawSymbol(snapshot, *this, symbol, contentX + 6.5, at.y, 13, fg);
        gtk_snapshot_save(snapshot);
        const graphene_point_t p =
            GRAPHENE_POINT_INIT(static_cast<float>(contentX + 17), static_cast<float>(at.y - th / 2.0));
        gtk_snapshot_translate(snapshot, &p);
        gtk_snapshot_append_layout(snapshot, layout->gobj(), fg.gobj());
        gtk_snapshot_restore(snapshot);
    };
    if (stun) chip("scope", localized("connection.service.stun.short"), map.stun, stunChipActive(stage));
    chip("cloud", serviceLabel(progress_.method), map.service, serviceChipActive(stage));

    // Both nodes take the active colours only here; in the earlier stages the chips alone show
    // where the set-up has got to.
    const bool connected = stage == Stage::connected;
    const auto node = [&](const std::string& symbol, const std::string& name, Point at) {
        drawGlyph(snapshot, *this, symbol, at.x, at.y, 40,
                  paletteColour(*this, connected ? palette::activeTint : palette::mutedText),
                  paletteColour(*this, connected ? palette::activeFill : palette::inactiveFill),
                  paletteColour(*this, connected ? palette::activeBorder : palette::cardBorder));
        drawText(snapshot, *this, name, at.x, at.y + 45 - 17, map.nameWidth, 2, "Sans 500 10px",
                 paletteColour(*this, palette::mutedText));
    };
    node("laptopcomputer", ui::thisMacName(), map.local);
    node(peerSymbol_, peerName_, map.peer);
    // Sits in the STUN chip's column on the nodes' row. The layout's stun point is used even when
    // no STUN chip is drawn, so it has to be filled in either way.
    if (stage == Stage::connecting || connected) drawBadge(snapshot, *this, "lock", map.stun.x, map.local.y, connected);
}

// --- ConnectedRouteDiagram ----------------------------------------------------------------------------------

ConnectedRouteDiagram::ConnectedRouteDiagram(std::string localName, std::string peerName, std::string peerSymbol,
                                             std::optional<transport::ConnectionStatistics> stats)
    : DrawnArea(400, 80, nullptr),
      localName_(std::move(localName)),
      peerName_(std::move(peerName)),
      peerSymbol_(std::move(peerSymbol)),
      stats_(std::move(stats)) {
    set_hexpand(true);
    set_halign(Gtk::Align::FILL);
    set_name("connection.details.routeDiagram");
    setDraw([this](GtkSnapshot* s, double w, double h) { draw(s, w, h); });
    // Comes last because it reads the names and statistics stored above, and it replaces the
    // starting height of 80 with the one the route calls for.
    refresh();
}

// The local name is not among the arguments; it stays as it was given to the constructor.
void ConnectedRouteDiagram::update(std::string peerName, std::string peerSymbol,
                                   std::optional<transport::ConnectionStatistics> stats) {
    peerName_ = std::move(peerName);
    peerSymbol_ = std::move(peerSymbol);
    stats_ = std::move(stats);
    refresh();
}

// Height, accessible texts and picture all derive from the same stored values and are renewed
// together here, so a change to any of those values has to end in this call. The height is worked
// out for the natural width of 400, while draw() uses the real one.
void ConnectedRouteDiagram::refresh() {
    setNaturalSize(400, static_cast<int>(routeDiagramGeometry(400, stats_).height));
    ui::accessibleLabel(*this, routeDiagramAccessibilityLabel(localName_, peerName_));
    ui::accessibleValue(*this, routeDiagramAccessibilityValue(localName_, peerName_, stats_));
    queue_draw();
}

void ConnectedRouteDiagram::draw(GtkSnapshot* snapshot, double width, double) {
    const auto g = routeDiagramGeometry(width, stats_);
    // The drawing is at most 620 wide, centred.
    gtk_snapshot_save(snapshot);
    // In a widget 800 wide a drawing of 620 starts at 90. From here to the restore all positions
    // count from the left edge of the drawing, not of the widget.
    const graphene_point_t origin = GRAPHENE_POINT_INIT(static_cast<float>((width - g.width) / 2), 0);
    gtk_snapshot_translate(snapshot, &origin);

    cairo_t* cr = canvas(snapshot, g.width, g.height);
    cairo_set_line_width(cr, 2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, 10);
    source(cr, paletteColour(*this, g.solidLine ? palette::connectedGreen : palette::strongBorder));
    const double dash[] = {3, 4};
    // A count of 0 makes the line solid; otherwise it is drawn 3 on and 4 off, in the border
    // colour instead of green.
    cairo_set_dash(cr, dash, g.solidLine ? 0 : 2, 0);
    cairo_move_to(cr, g.x0, g.rowY);
    cairo_line_to(cr, g.peerX, g.rowY);
    cairo_stroke(cr);
    cairo_destroy(cr);

    const auto muted = paletteColour(*this, palette::mutedText);
    // Without statistics both addresses are empty and the diagram shows names and symbols only.
    const auto localAddress = stats_ ? localDisplayAddress(*stats_) : std::nullopt;
    const auto remoteAddress = stats_ ? stats_->remoteDisplayAddress() : std::nullopt;
    // The first router carries the local address, a later one the remote address. A route without
    // routers skips the loop.
    for (std::size_t i = 0; i < g.routerXs.size(); ++i) {
        const double x = g.routerXs[i];
        // Covers the line, which was drawn right across, so that it seems to end at the router's
        // edge; the nodes below do the same.
        drawRoundedBox(snapshot, x - 14.5, g.rowY - 14.5, 29, 29, 9, paletteColour(*this, palette::cardBackground),
                       paletteColour(*this, palette::cardBackground), 0);
        drawGlyph(snapshot, *this, "wifi.router", x, g.rowY, 29, paletteColour(*this, palette::activeTint),
                  paletteColour(*this, palette::activeFill), paletteColour(*this, palette::activeBorder));
        if (const auto& address = i == 0 ? localAddress : remoteAddress)
            drawText(snapshot, *this, *address, x, g.rowY - 26 - 6, g.addressFrameWidth, 1, "Monospace 10px", muted);
    }
    drawBadge(snapshot, *this, g.internet ? "globe" : "lock", g.width / 2, g.rowY, true);

    const bool lan = stats_ && stats_->diagramRoute() == DiagramRoute::localNetwork;
    const auto node = [&](const std::string& symbol, const std::string& name, double x,
                          const std::optional<std::string>& address) {
        drawRoundedBox(snapshot, x - 21, g.rowY - 21, 42, 42, 13, paletteColour(*this, palette::cardBackground),
                       paletteColour(*this, palette::cardBackground), 0);
        drawGlyph(snapshot, *this, symbol, x, g.rowY, 42, paletteColour(*this, palette::activeTint),
                  paletteColour(*this, palette::activeFill), paletteColour(*this, palette::activeBorder));
        drawText(snapshot, *this, name, x, g.rowY + 43 - 15.5, g.nameFrameWidth, 2, "Sans 500 10px", muted);
        // Only on the local network do the addresses stand under the devices themselves; on other
        // routes they appear above the routers, where there are any.
        if (lan && address)
            drawText(snapshot, *this, *address, x, g.rowY + 66 - 6, g.nameFrameWidth, 1, "Monospace 10px", muted);
    };
    node("laptopcomputer", localName_, g.x0, localAddress);
    node(peerSymbol_, peerName_, g.peerX, remoteAddress);
    gtk_snapshot_restore(snapshot);
}

}  // namespace vexa::dashboard::views
