#include "workspace/views/styles.h"

#include <array>
#include <mutex>
#include <utility>

#include "pairing/views/symbols.h"

namespace vexa::workspace::views {

namespace {

// The bar keeps the dark palette: sidebar background #161A19, primary text #EEF2F0, secondary text
// #A2ABA7, accent #72EC7A, separator white at 16 %, focus ring #72EC7A at 32 %.
constexpr const char* styles = R"css(
.workspace-bar { background-color: #161A19; background-image: none; box-shadow: none; color: #EEF2F0; min-height: 32px;
  padding: 0; margin: 0;
  border-bottom: 1px solid rgba(255,255,255,0.10); }
.workspace-bar label { color: inherit; }
.workspace-bar windowcontrols button { color: #A2ABA7; background: none; box-shadow: none; }
.workspace-bar windowcontrols button:hover { color: #EEF2F0; background-color: rgba(255,255,255,0.11); }
.workspace-divider { background-color: rgba(255,255,255,0.14); min-width: 1px; min-height: 16px; margin: 0 5px; }
.workspace-icon-button { background: none; box-shadow: none; border: none; border-radius: 6px; padding: 0;
  min-height: 28px; min-width: 0; color: #A2ABA7; outline: none; }
.workspace-icon-button.selected { background-color: rgba(255,255,255,0.11); color: #EEF2F0; }
.workspace-icon-button.tinted { color: #72EC7A; }
.workspace-icon-button:active { background-color: rgba(255,255,255,0.17); }
.workspace-icon-button:disabled { opacity: 0.4; }
.workspace-icon-button.medium { font-weight: 500; }
.workspace-tab { background-color: rgba(255,255,255,0); color: #A2ABA7; font-size: 12px; }
.workspace-tab.hovered { background-color: rgba(255,255,255,0.05); }
.workspace-tab.selected { background-color: rgba(255,255,255,0.095); color: #EEF2F0; font-weight: 500; }
.workspace-tab.lifted { background-color: transparent; }
.workspace-tab-drag-panel { background-color: #3A3E3D; color: #EEF2F0; border: 1px solid rgba(255,255,255,0.40);
  border-radius: 8px; padding: 0 8px; font-size: 12px; font-weight: 500; }
.workspace-tab-lifted-outline { border: 1px dashed rgba(255,255,255,0.18); border-radius: 6px; margin: 3px 4px; }
.workspace-tab-button { background: none; box-shadow: none; border: none; border-radius: 0; padding: 0 26px 0 8px;
  min-height: 0; color: inherit; outline: none; }
.workspace-tab-close { background: none; box-shadow: none; border: none; padding: 0; min-width: 20px;
  min-height: 24px; color: #A2ABA7; }
.workspace-tab-underline { background-color: #72EC7A; min-height: 2px; }
.workspace-tab-separator { background-color: rgba(255,255,255,0.16); min-width: 1px; min-height: 16px; }
.workspace-insertion-marker { background-color: #72EC7A; border-radius: 2px; }
.workspace-accent { color: #72EC7A; }
.workspace-secondary { color: #A2ABA7; }
.workspace-destinations { padding: 8px; }
.workspace-destinations-popover contents { background-color: #1C2120; color: #EEF2F0; }
.workspace-destination { background: none; box-shadow: none; border: none; border-radius: 8px;
  padding: 0 9px; min-height: 36px; color: #EEF2F0; outline: none; }
.workspace-destination:hover, .workspace-destination:focus-visible { background-color: rgba(255,255,255,0.10); }
.workspace-destination:focus-visible { box-shadow: inset 0 0 0 1px rgba(114,236,122,0.32); }
.workspace-destination:active { background-color: rgba(255,255,255,0.18); }
.workspace-destination:disabled { background-color: transparent; box-shadow: none; opacity: 0.45; }
.workspace-destination-name { font-size: 13px; font-weight: 500; color: #EEF2F0; }
.workspace-destination-number { font-family: monospace; font-size: 11px; font-weight: 600; color: #EEF2F0;
  padding: 3px 5px; border-radius: 4px; background-color: rgba(255,255,255,0.10); }
.workspace-destination-divider { background-color: rgba(255,255,255,0.16); min-height: 1px; margin: 0 10px; }
.workspace-bar-title { font-size: 12px; font-weight: 500; color: #EEF2F0; }
.terminal-find-bar { background-color: #1C2120; color: #EEF2F0; border: 1px solid rgba(255,255,255,0.10);
  border-radius: 8px; padding: 10px; margin: 8px; }
.terminal-find-bar entry { background: none; box-shadow: none; border: none; min-height: 0; padding: 0;
  color: #EEF2F0; }
.terminal-find-bar button { background: none; box-shadow: none; border: none; padding: 0 2px; min-height: 0;
  min-width: 0; color: #EEF2F0; }
.terminal-find-bar button:disabled { opacity: 0.4; }
.workspace-sidebar { background-color: #161A19; color: #EEF2F0; }
.workspace-sidebar-header { padding: 6px 7px; }
.workspace-sidebar-line { background-color: rgba(255,255,255,0.16); min-height: 1px; }
.workspace-sidebar-navigation { background-color: rgba(255,255,255,0.045); border: 1px solid rgba(255,255,255,0.08);
  border-radius: 8px; min-height: 32px; padding: 0; color: #A2ABA7; font-size: 12px; font-weight: 500; }
.workspace-sidebar-navigation:hover { background-color: rgba(255,255,255,0.10); color: #EEF2F0; }
.workspace-sidebar-navigation.selected { background-color: rgba(114,236,122,0.14);
  border-color: rgba(114,236,122,0.45); color: #72EC7A; }
.workspace-sidebar-list { padding: 2px 0; }
.workspace-sidebar-row { background-color: rgba(255,255,255,0); border: 1px solid transparent; border-radius: 10px;
  margin: 2px 7px; padding: 6px 11px; color: #A2ABA7; font-size: 13px; font-weight: 600; }
.workspace-sidebar-row:hover { background-color: rgba(255,255,255,0.06); }
.workspace-sidebar-row.selected { background-color: rgba(114,236,122,0.14); border-color: rgba(114,236,122,0.45);
  color: #EEF2F0; }
.workspace-sidebar-row.lifted { background: none; border: 1px dashed rgba(255,255,255,0.2); }
.workspace-sidebar-row.lifted > * { opacity: 0; }
.workspace-sidebar-row.selected .workspace-sidebar-icon { color: #72EC7A; }
.workspace-sidebar-title { color: #EEF2F0; }
.workspace-sidebar-detail { font-size: 11.5px; font-weight: 400; }
.workspace-sidebar-program { font-family: monospace; font-size: 11.5px; font-weight: 500; }
.workspace-sidebar-shortcut { font-size: 11px; font-weight: 500; color: #A2ABA7; }
.workspace-sidebar-handle { border-right: 1px solid rgba(255,255,255,0.16); min-width: 6px; }
.terminal-find-no-match { font-size: 11px; color: #A2ABA7; }
)css";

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

void installWorkspaceStyles() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto display = Gdk::Display::get_default();
        if (!display) return;
        auto provider = Gtk::CssProvider::create();
        provider->load_from_data(styles);
        Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    });
}

std::string iconForSymbol(std::string_view symbol) {
    for (const auto& [name, icon] : table)
        if (name == symbol) return std::string(icon);
    return pairing::views::iconForSymbol(symbol);
}

Gtk::Image* makeSymbol(std::string_view symbol, int pixelSize) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(iconForSymbol(symbol));
    image->set_pixel_size(pixelSize);
    hideFromAccessibility(*image);
    return image;
}

void identify(Gtk::Widget& widget, const std::string& identifier, const std::string& label) {
    widget.set_name(identifier);
    accessibleLabel(widget, label);
}

void accessibleLabel(Gtk::Widget& widget, const std::string& label) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
}

void hideFromAccessibility(Gtk::Widget& widget) {
    gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}

void setSelectedState(Gtk::Widget& widget, bool selected) {
    gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_SELECTED, selected ? TRUE : FALSE,
                                -1);
}

void setClass(Gtk::Widget& widget, const char* name, bool on) {
    if (on) widget.add_css_class(name);
    else widget.remove_css_class(name);
}

}  // namespace vexa::workspace::views
