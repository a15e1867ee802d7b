#include "app/views/mark.h"

namespace vexa::app::views {

void drawVexaMark(const Cairo::RefPtr<Cairo::Context>& cr, ui::ScreenRect rect, ui::RGBA color) {
    const ui::MarkGeometry mark = ui::vexaMark(rect);
    cr->save();
    cr->set_source_rgba(color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha);
    cr->set_line_width(mark.lineWidth);
    cr->set_line_cap(Cairo::Context::LineCap::ROUND);
    cr->set_line_join(Cairo::Context::LineJoin::ROUND);
    cr->set_miter_limit(10);
    for (const auto& stroke : mark.strokes) {
        if (stroke.empty()) continue;
        cr->move_to(stroke.front().x, stroke.front().y);
        for (std::size_t i = 1; i < stroke.size(); ++i) cr->line_to(stroke[i].x, stroke[i].y);
        cr->stroke();
    }
    cr->restore();
}

}  // namespace vexa::app::views
