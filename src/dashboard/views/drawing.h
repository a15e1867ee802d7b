#pragma once
// What the connection drawings share on GTK: palette colours of the current look, symbols of the shared
// icon table tinted as symbolic icons, glyph tiles, capsules and texts drawn into a snapshot, and a
// widget whose picture is a function of its size. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <string>

#include "ui/widgets.h"

namespace vexa::dashboard::views {

using ui::paletteColour;
using ui::withAlpha;

// The symbol of the shared icon table in a square of `side` centred on (x, y), tinted.
void drawSymbol(GtkSnapshot* snapshot, Gtk::Widget& widget, const std::string& symbol, double x, double y, double side,
                const Gdk::RGBA& tint);
// A tile of `size` centred on (x, y): corner radius 0.3 × size filled, outlined 1 point inside its edge,
// with the symbol at 0.51 × size.
void drawGlyph(GtkSnapshot* snapshot, Gtk::Widget& widget, const std::string& symbol, double x, double y, double size,
               const Gdk::RGBA& tint, const Gdk::RGBA& fill, const Gdk::RGBA& border);
// A rounded rectangle filled, then stroked `lineWidth` inside its edge (no stroke when width is 0).
void drawRoundedBox(GtkSnapshot* snapshot, double x, double y, double w, double h, double radius, const Gdk::RGBA& fill,
                    const Gdk::RGBA& border, double lineWidth = 1);
// A text in a frame `width` wide whose top centre is (x, y); at most `lines` lines, ellipsized in the
// middle. `font` is a Pango description ("9 500", "Monospace 8").
void drawText(GtkSnapshot* snapshot, Gtk::Widget& widget, const std::string& text, double x, double y, double width,
              int lines, const std::string& font, const Gdk::RGBA& colour);

// A widget drawn by a function of its snapshot and size; its natural size is given.
class DrawnArea : public Gtk::Widget {
public:
    using Draw = std::function<void(GtkSnapshot*, double width, double height)>;
    DrawnArea(int naturalWidth, int naturalHeight, Draw draw);
    void setNaturalSize(int width, int height);
    void setDraw(Draw draw) { draw_ = std::move(draw); }

protected:
    void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;
    Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::CONSTANT_SIZE; }

private:
    int width_, height_;
    Draw draw_;
};

// The symbol tile of the connection drawings; hidden from accessibility.
class ConnectionGlyph : public DrawnArea {
public:
    struct Colours {
        const char* tint;
        const char* fill;
        const char* border;
        double fillOpacity = 1;
        double borderOpacity = 1;
    };
    ConnectionGlyph(std::string systemName, double size, Colours colours);
    void set(std::string systemName, Colours colours);
    const std::string& systemName() const { return systemName_; }
    double symbolPointSize() const { return 0.51 * size_; }
    double cornerRadius() const { return 0.3 * size_; }

private:
    std::string systemName_;
    double size_;
    Colours colours_;
};

}  // namespace vexa::dashboard::views
