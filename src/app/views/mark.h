#pragma once
// Draws the brand mark into a cairo context (status icon, badges, the empty main window).
#include <cairomm/context.h>

#include "ui/appearance.h"

namespace vexa::app::views {

void drawVexaMark(const Cairo::RefPtr<Cairo::Context>& cr, ui::ScreenRect rect, ui::RGBA color);

}  // namespace vexa::app::views
