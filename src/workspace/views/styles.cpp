#include "workspace/views/styles.h"

#include <array>
#include <utility>

#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::workspace::views {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> table{{
    {"gearshape", "emblem-system-symbolic"},
    {"plus", "list-add-symbolic"},
    {"cloud", "weather-overcast-symbolic"},
    {"display", "video-display-symbolic"},
    {"globe", "web-browser-symbolic"},
    {"folder", "folder-symbolic"},
    {"bell", "alarm-symbolic"},
    {"bell.fill", "alarm-symbolic"},
    {"desktopcomputer", "computer-symbolic"},
    {"house", "go-home-symbolic"},
    {"terminal", "utilities-terminal-symbolic"},
}};

}  // namespace

std::string iconForSymbol(std::string_view symbol) {
    for (const auto& [name, icon] : table)
        if (name == symbol) return std::string(icon);
    return ui::iconForSymbol(symbol);
}

Gtk::Image* makeSymbol(std::string_view symbol, int pixelSize) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(iconForSymbol(symbol));
    image->set_pixel_size(pixelSize);
    ui::hideFromAccessibility(*image);
    return image;
}

}  // namespace vexa::workspace::views
