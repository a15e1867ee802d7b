#include "screen/views/toolbar_glyphs.h"

#include <cmath>

#include "ui/widgets.h"

namespace vexa::screen::views {

namespace {

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void line(cairo_t* cr, double x1, double y1, double x2, double y2) {
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x2, y2);
}

void stroke(cairo_t* cr, double width, cairo_line_cap_t cap = CAIRO_LINE_CAP_BUTT,
            cairo_line_join_t join = CAIRO_LINE_JOIN_MITER) {
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, cap);
    cairo_set_line_join(cr, join);
    cairo_stroke(cr);
}

// The command key's sign: four loops joined by a square.
void commandSign(cairo_t* cr, double x, double y, double w, double h) {
    const double r = w * 0.18;
    const double l = x + r, t = y + r, rr = x + w - r, b = y + h - r;
    cairo_new_sub_path(cr);
    cairo_arc(cr, l, t, r, 0, 1.5 * M_PI);
    cairo_new_sub_path(cr);
    cairo_arc(cr, rr, t, r, 1.5 * M_PI, M_PI);
    cairo_new_sub_path(cr);
    cairo_arc(cr, rr, b, r, M_PI, 0.5 * M_PI);
    cairo_new_sub_path(cr);
    cairo_arc(cr, l, b, r, 0.5 * M_PI, 2 * M_PI);
    cairo_rectangle(cr, l + r, t + r, rr - l - 2 * r, b - t - 2 * r);
    stroke(cr, 1.1);
    line(cr, l + r, t, l + r, b);
    line(cr, rr - r, t, rr - r, b);
    line(cr, l, t + r, rr, t + r);
    line(cr, l, b - r, rr, b - r);
    stroke(cr, 1.1);
}

void arrowHead(cairo_t* cr, double x, double y, bool left) {
    const double d = left ? -1 : 1;
    line(cr, x - 5 * d, y, x + 4 * d, y);
    cairo_move_to(cr, x, y - 3.5);
    cairo_line_to(cr, x + 4 * d, y);
    cairo_line_to(cr, x, y + 3.5);
    stroke(cr, 1.6, CAIRO_LINE_CAP_ROUND, CAIRO_LINE_JOIN_ROUND);
}

void clipboardArrows(cairo_t* cr) {
    cairo_move_to(cr, 6.8, 4.2);
    cairo_curve_to(cr, 9.7, 0, 14.7, 0.2, 17.4, 5);
    cairo_move_to(cr, 17.4, 1.9);
    cairo_line_to(cr, 17.4, 5);
    cairo_line_to(cr, 14.4, 4.5);
    stroke(cr, 1.45, CAIRO_LINE_CAP_ROUND, CAIRO_LINE_JOIN_ROUND);
}

}  // namespace

double toolbarGlyphWidth(ToolbarSymbol symbol) {
    switch (symbol) {
        case ToolbarSymbol::shortcuts:
            return 40;
        case ToolbarSymbol::threeFingerSwipe:
            return 22;
        case ToolbarSymbol::clipboardSync:
            return 30;
    }
    return 0;
}

void drawToolbarGlyph(cairo_t* cr, ToolbarSymbol symbol, bool enabled) {
    const double width = toolbarGlyphWidth(symbol), height = toolbarGlyphHeight;
    cairo_save(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    switch (symbol) {
        case ToolbarSymbol::shortcuts:
            roundedRect(cr, 1, 2.5, 13.5, 13, 2.4);
            stroke(cr, 1.3);
            commandSign(cr, 3.5, 4.7, 8.5, 8.6);
            line(cr, 17.25, 9, 22.75, 9);
            line(cr, 20, 6.25, 20, 11.75);
            stroke(cr, 1.35, CAIRO_LINE_CAP_ROUND);
            roundedRect(cr, 25.5, 2.5, 13.5, 13, 2.4);
            stroke(cr, 1.3);
            break;
        case ToolbarSymbol::threeFingerSwipe:
            roundedRect(cr, 2.5, 11, 4.5, 6.5, 2.25);
            roundedRect(cr, 8.75, 8.75, 4.5, 8.75, 2.25);
            roundedRect(cr, 15, 10, 4.5, 7.5, 2.25);
            cairo_fill(cr);
            line(cr, 11, 6.6, 11, 0.9);
            cairo_move_to(cr, 8.1, 3.8);
            cairo_line_to(cr, 11, 0.9);
            cairo_line_to(cr, 13.9, 3.8);
            stroke(cr, 1.45, CAIRO_LINE_CAP_ROUND, CAIRO_LINE_JOIN_ROUND);
            break;
        case ToolbarSymbol::clipboardSync:
            for (const auto& [x, y] : {std::pair{1.0, 7.5}, std::pair{20.0, 2.5}}) {
                const double w = 9, h = 9.75, mid = x + w / 2;
                roundedRect(cr, x, y, w, h, 1.6);
                stroke(cr, 1.35);
                roundedRect(cr, mid - 2.25, y - 1.75, 4.5, 3, 1);
                cairo_fill(cr);
                cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
                roundedRect(cr, mid - 1.25, y - 0.75, 2.5, 1, 0.5);
                cairo_fill(cr);
                cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
                line(cr, x + 2.5, y + 4.4, x + w - 2.5, y + 4.4);
                line(cr, x + 2.5, y + 6.7, mid, y + 6.7);
                stroke(cr, 0.85, CAIRO_LINE_CAP_ROUND);
            }
            clipboardArrows(cr);
            cairo_save(cr);
            cairo_translate(cr, width, height);
            cairo_rotate(cr, M_PI);
            clipboardArrows(cr);
            cairo_restore(cr);
            break;
    }
    if (!enabled) {
        // A gap erased around the slash, whatever lies beneath.
        line(cr, width / 2 - 8.5, 1, width / 2 + 8.5, height - 1);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        stroke(cr, 3.8, CAIRO_LINE_CAP_ROUND);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        line(cr, width / 2 - 8.5, 1, width / 2 + 8.5, height - 1);
        stroke(cr, 1.5, CAIRO_LINE_CAP_ROUND);
    }
    cairo_restore(cr);
}

void drawDesktopActionGlyph(cairo_t* cr, protocol::ScreenSystemAction action) {
    cairo_save(cr);
    if (action == protocol::ScreenSystemAction::missionControl) {
        roundedRect(cr, 1, 1, 11, 7, 1);
        roundedRect(cr, 14.5, 2, 5.5, 5, 1);
        roundedRect(cr, 3, 10.5, 6, 4.5, 1);
        roundedRect(cr, 11.5, 10, 9, 6, 1);
        stroke(cr, 1.4);
    } else {
        // A 20 by 14 desktop centred in 22 by 17, stroked inside its bounds.
        roundedRect(cr, 1 + 0.7, 1.5 + 0.7, 20 - 1.4, 14 - 1.4, 2);
        stroke(cr, 1.4);
        arrowHead(cr, 11, 8.5, action == protocol::ScreenSystemAction::previousDesktop);
    }
    cairo_restore(cr);
}

void drawTextEntryGlyph(cairo_t* cr) {
    cairo_save(cr);
    roundedRect(cr, 0.7, 0.7, 26 - 1.4, 13 - 1.4, 2);
    stroke(cr, 1.4);
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 8);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, "Aa", &extents);
    cairo_move_to(cr, 3.5, 6.5 + extents.height / 2);
    cairo_show_text(cr, "Aa");
    cairo_rectangle(cr, 3.5 + extents.x_advance + 1.5, 2.5, 1, 8);
    cairo_fill(cr);
    cairo_restore(cr);
}

GlyphView::GlyphView(int width, int height, std::function<void(cairo_t*)> draw) : draw_(std::move(draw)) {
    set_content_width(width);
    set_content_height(height);
    set_valign(Gtk::Align::CENTER);
    set_halign(Gtk::Align::CENTER);
    set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& context, int, int) {
        ui::setSource(context, ui::textColour(*this));
        if (draw_) draw_(context->cobj());
    });
}

void GlyphView::redraw(std::function<void(cairo_t*)> draw) {
    draw_ = std::move(draw);
    queue_draw();
}

}  // namespace vexa::screen::views
