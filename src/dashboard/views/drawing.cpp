/*
 * Draws the pieces of the connection pictures into a GTK snapshot and wraps them in widgets.
 * drawGlyph layers drawSymbol over drawRoundedBox around one centre; boxes go through cairo,
 * symbols and texts through GTK's own snapshot calls. The helpers that translate the snapshot save
 * and restore it, so calls can follow one another in the same coordinates. DrawnArea runs a stored
 * function with its current size at each snapshot, and ConnectionGlyph supplies one that draws a
 * tile and looks its palette colours up at that moment.
 */
#include "dashboard/views/drawing.h"

#include <cmath>

#include "dashboard/palette.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

void drawSymbol(GtkSnapshot* snapshot, Gtk::Widget& widget, const std::string& symbol, double x, double y, double side,
                const Gdk::RGBA& tint) {
    auto display = widget.get_display();
    if (!display || side <= 0) return;
    auto theme = Gtk::IconTheme::get_for_display(display);
    // The lookup takes whole pixels, so the side is rounded up: a tile of 42 has a symbol side of
    // 21.42, which asks for 22 and is still drawn at 21.42 below. The symbolic variant is forced
    // because the tint recolours symbolic icons only.
    auto icon =
        theme->lookup_icon(ui::iconForSymbol(symbol), static_cast<int>(std::ceil(side)), widget.get_scale_factor(),
                           Gtk::TextDirection::NONE, Gtk::IconLookupFlags::FORCE_SYMBOLIC);
    if (!icon) return;
    gtk_snapshot_save(snapshot);
    const graphene_point_t at = GRAPHENE_POINT_INIT(static_cast<float>(x - side / 2), static_cast<float>(y - side / 2));
    gtk_snapshot_translate(snapshot, &at);
    const GdkRGBA colours[] = {*tint.gobj()};
    gtk_symbolic_paintable_snapshot_symbolic(GTK_SYMBOLIC_PAINTABLE(icon->gobj()), snapshot, side, side, colours, 1);
    gtk_snapshot_restore(snapshot);
}

namespace {
void roundedPath(cairo_t* cr, double x, double y, double w, double h, double r) {
    // The radius is capped at half the shorter side, so an oversized one gives a capsule: a 40 by
    // 20 box with radius 15 gets 10.
    r = std::min({r, w / 2, h / 2});
    // Without a new sub-path cairo would draw a line from the previous current point to the first
    // arc.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}
void source(cairo_t* cr, const Gdk::RGBA& c) {
    cairo_set_source_rgba(cr, c.get_red(), c.get_green(), c.get_blue(), c.get_alpha());
}
}  // namespace

void drawRoundedBox(GtkSnapshot* snapshot, double x, double y, double w, double h, double radius, const Gdk::RGBA& fill,
                    const Gdk::RGBA& border, double lineWidth) {
    // Cairo content is clipped to these bounds; the extra point on each side leaves room for
    // antialiased edges.
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(static_cast<float>(x - 1), static_cast<float>(y - 1),
                                                      static_cast<float>(w + 2), static_cast<float>(h + 2));
    cairo_t* cr = gtk_snapshot_append_cairo(snapshot, &bounds);
    roundedPath(cr, x, y, w, h, radius);
    source(cr, fill);
    cairo_fill(cr);
    if (lineWidth > 0) {
        // Cairo centres a stroke on its path. With a line width of 1 the path lies 0.5 inside the
        // edge and the stroke covers 0 to 1; the radius shrinks by the same 0.5 to keep both
        // corners concentric.
        const double inset = lineWidth / 2;
        roundedPath(cr, x + inset, y + inset, w - lineWidth, h - lineWidth, radius - inset);
        source(cr, border);
        cairo_set_line_width(cr, lineWidth);
        cairo_stroke(cr);
    }
    // The context belongs to the caller, and destroying it ends the drawing of this cairo node.
    cairo_destroy(cr);
}

void drawGlyph(GtkSnapshot* snapshot, Gtk::Widget& widget, const std::string& symbol, double x, double y, double size,
               const Gdk::RGBA& tint, const Gdk::RGBA& fill, const Gdk::RGBA& border) {
    drawRoundedBox(snapshot, x - size / 2, y - size / 2, size, size, 0.3 * size, fill, border, 1);
    drawSymbol(snapshot, widget, symbol, x, y, 0.51 * size, tint);
}

void drawText(GtkSnapshot* snapshot, Gtk::Widget& widget, const std::string& text, double x, double y, double width,
              int lines, const std::string& font, const Gdk::RGBA& colour) {
    // A negative width would mean "no limit" to Pango, so nothing is drawn rather than an
    // unwrapped line.
    if (text.empty() || width <= 0) return;
    auto layout = widget.create_pango_layout(text);
    layout->set_font_description(Pango::FontDescription(font));
    layout->set_width(static_cast<int>(width * PANGO_SCALE));
    layout->set_alignment(Pango::Alignment::CENTER);
    layout->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    layout->set_wrap(Pango::WrapMode::WORD_CHAR);
    // A negative height counts lines per paragraph, while a positive one would be a height in
    // Pango units.
    layout->set_height(-lines);
    gtk_snapshot_save(snapshot);
    const graphene_point_t at = GRAPHENE_POINT_INIT(static_cast<float>(x - width / 2), static_cast<float>(y));
    gtk_snapshot_translate(snapshot, &at);
    gtk_snapshot_append_layout(snapshot, layout->gobj(), colour.gobj());
    gtk_snapshot_restore(snapshot);
}

DrawnArea::DrawnArea(int naturalWidth, int naturalHeight, Draw draw)
    : Glib::ObjectBase("VexaDrawnArea"), width_(naturalWidth), height_(naturalHeight), draw_(std::move(draw)) {
    ui::installStyles();
}

void DrawnArea::setNaturalSize(int width, int height) {
    // An unchanged size costs no new layout pass.
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    queue_resize();
}

void DrawnArea::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
    if (draw_) draw_(snapshot->gobj(), get_width(), get_height());
}

void DrawnArea::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minimumBaseline,
                              int& naturalBaseline) const {
    const int size = orientation == Gtk::Orientation::HORIZONTAL ? width_ : height_;
    // The width may shrink to 1 while the height is firm: 200 by 50 reports a minimum width of 1
    // and a minimum height of 50.
    minimum = orientation == Gtk::Orientation::HORIZONTAL ? std::min(size, 1) : size;
    natural = size;
    minimumBaseline = naturalBaseline = -1;
}

ConnectionGlyph::ConnectionGlyph(std::string systemName, double size, Colours colours)
    : DrawnArea(static_cast<int>(std::ceil(size)), static_cast<int>(std::ceil(size)), nullptr),
      systemName_(std::move(systemName)),
      size_(size),
      colours_(colours) {
    set_halign(Gtk::Align::CENTER);
    set_valign(Gtk::Align::CENTER);
    // The size request lifts the minimum width of 1 that DrawnArea reports, so a narrow parent
    // can't squeeze the tile.
    set_size_request(static_cast<int>(std::ceil(size)), static_cast<int>(std::ceil(size)));
    ui::hideFromAccessibility(*this);
    set_can_target(false);
    // The function captures this, so it is set here and not handed to the base constructor. It
    // reads the members at each draw, which is why set only needs a redraw.
    setDraw([this](GtkSnapshot* snapshot, double w, double h) {
        drawGlyph(snapshot, *this, systemName_, w / 2, h / 2, size_, paletteColour(*this, colours_.tint),
                  withAlpha(paletteColour(*this, colours_.fill), colours_.fillOpacity),
                  withAlpha(paletteColour(*this, colours_.border), colours_.borderOpacity));
    });
}

// Colours keeps bare character pointers, so the names passed must outlive the glyph, as string
// literals do.
void ConnectionGlyph::set(std::string systemName, Colours colours) {
    systemName_ = std::move(systemName);
    colours_ = colours;
    queue_draw();
}

}  // namespace vexa::dashboard::views
