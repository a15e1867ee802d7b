/*
 * Turns symbol names into fixed-size icon images; each is a managed widget, so the container it
 * joins takes ownership.
 */
#include "workspace/views/styles.h"

#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::workspace::views {

Gtk::Image* makeSymbol(std::string_view symbol, int pixelSize) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(iconForSymbol(symbol));
    image->set_pixel_size(pixelSize);
    ui::hideFromAccessibility(*image);
    return image;
}

}  // namespace vexa::workspace::views
