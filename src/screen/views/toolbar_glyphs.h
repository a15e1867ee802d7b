#pragma once
// The drawn glyphs of the screen bar: the capture, swipe and clipboard toggles (slashed while off), the
// desktop actions and the text entry. They draw in the colour their caller sets on the cairo context.
#include <cairo.h>
#include <gtkmm.h>

#include "protocol/guest_input_frame.h"

namespace vexa::screen::views {

enum class ToolbarSymbol { shortcuts, threeFingerSwipe, clipboardSync };

inline constexpr double toolbarGlyphHeight = 18;
double toolbarGlyphWidth(ToolbarSymbol symbol);
void drawToolbarGlyph(cairo_t* cr, ToolbarSymbol symbol, bool enabled);
// 22 by 17.
void drawDesktopActionGlyph(cairo_t* cr, protocol::ScreenSystemAction action);
// 26 by 13.
void drawTextEntryGlyph(cairo_t* cr);

// A glyph in the foreground colour of its widget.
class GlyphView : public Gtk::DrawingArea {
public:
    GlyphView(int width, int height, std::function<void(cairo_t*)> draw);
    void redraw(std::function<void(cairo_t*)> draw);

private:
    std::function<void(cairo_t*)> draw_;
};

}  // namespace vexa::screen::views
