/*
 * Strokes the mark in the given colour, its channels scaled from 255 to 1, and restores the cairo
 * state.
 */
#include "app/views/mark.h"

#include "ui/widgets.h"

namespace vexa::app::views {

void drawVexaMark(const Cairo::RefPtr<Cairo::Context>& cr, ui::ScreenRect rect, ui::RGBA color) {
    cr->save();
    cr->set_source_rgba(color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha);
    ui::strokeMark(cr, rect);
    cr->restore();
}

}  // namespace vexa::app::views
