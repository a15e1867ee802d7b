/*
 * Translates the symbol names used in the views into icon names through one constant table, and
 * makes the application's own icons findable by GTK. The two lookups scan the table from the top
 * and touch neither GTK nor a display, so they work before either is set up. A few rows name icons
 * that the application brings itself; these resolve only after installIcons has added their folder
 * to the display's icon theme. No state is kept here: what has been installed is read back from
 * the theme's own search path.
 */
#include "ui/symbols.h"

#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <string>
#include <utility>

#include "base/strings.h"

namespace vexa::ui {

namespace {
// Names match whole and case-sensitively, so "bell.slash" finds nothing although "bell.slash.fill"
// is listed. The first match wins, so a second row for the same name would never be reached.
// Several symbols may share an icon, as "icloud" and "cloud" do, so an icon cannot be mapped back
// to one symbol. The "-symbolic" ending lets GTK recolour an icon to suit the text around it.
constexpr std::pair<std::string_view, std::string_view> table[] = {
    {"timer", "alarm-symbolic"},
    {"mic.fill", "audio-input-microphone-symbolic"},
    {"mic.slash", "microphone-disabled-symbolic"},
    {"speaker.wave.2.fill", "audio-volume-high-symbolic"},
    {"speaker.slash", "audio-volume-muted-symbolic"},
    {"clock", "preferences-system-time-symbolic"},
    {"doc.on.clipboard", "edit-paste-symbolic"},
    {"doc.on.doc", "edit-copy-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"checkmark.circle", "object-select-symbolic"},
    {"checkmark.circle.fill", "emblem-default-symbolic"},
    {"info.circle", "dialog-information-symbolic"},
    {"desktopcomputer", "computer-symbolic"},
    {"laptopcomputer", "computer-symbolic"},
    {"laptopcomputer.and.iphone", "computer-symbolic"},
    // A device that asked to join: not known to be a phone or a computer.
    {"rectangle.connected.to.line.below", "network-wired-symbolic"},
    {"ellipsis", "view-more-horizontal-symbolic"},
    {"questionmark", "dialog-question-symbolic"},
    {"lock", "channel-secure-symbolic"},
    {"xmark", "window-close-symbolic"},
    // An outlined and a filled bell: a bell that is off and one that is on.
    {"bell", "dev.quenmor.vexa.bell-symbolic"},
    {"bell.fill", "dev.quenmor.vexa.bell-fill-symbolic"},
    {"bell.slash.fill", "notifications-disabled-symbolic"},
    {"bolt.slash", "process-stop-symbolic"},
    {"exclamationmark.shield", "security-low-symbolic"},
    {"qrcode", "view-app-grid-symbolic"},
    {"qrcode.viewfinder", "camera-web-symbolic"},
    {"camera", "camera-video-symbolic"},
    {"chevron.backward", "go-previous-symbolic"},
    {"chevron.left", "go-previous-symbolic"},
    {"chevron.forward", "pan-end-symbolic"},
    {"chevron.right", "go-next-symbolic"},
    {"chevron.down", "pan-down-symbolic"},
    {"exclamationmark.triangle", "dialog-warning-symbolic"},
    {"arrow.up.right", "go-up-symbolic"},
    {"arrow.down.left", "go-down-symbolic"},
    {"arrow.down.circle", "folder-download-symbolic"},
    {"magnifyingglass", "system-search-symbolic"},
    {"network", "network-workgroup-symbolic"},
    {"doc.text", "text-x-generic-symbolic"},
    {"lock.fill", "changes-prevent-symbolic"},
    {"icloud", "weather-overcast-symbolic"},
    {"trash", "user-trash-symbolic"},
    {"arrow.clockwise", "view-refresh-symbolic"},
    {"iphone", "phone-symbolic"},
    {"wifi.router", "network-wireless-symbolic"},
    {"globe", "web-browser-symbolic"},
    {"scope", "find-location-symbolic"},
    {"cloud", "weather-overcast-symbolic"},
    {"arrowshape.turn.up.left", "mail-reply-sender-symbolic"},
    {"checkmark.shield", "security-high-symbolic"},
    {"display.2", "video-display-symbolic"},
    {"person", "avatar-default-symbolic"},
    {"plus", "list-add-symbolic"},
    {"ticket", "input-keyboard-symbolic"},
    {"link", "insert-link-symbolic"},
    {"square.and.arrow.up", "send-to-symbolic"},
    {"sidebar.left", "sidebar-show-symbolic"},
    {"circle.lefthalf.filled", "display-brightness-symbolic"},
    {"eye", "view-reveal-symbolic"},
    {"arrow.up.left.and.arrow.down.right", "view-fullscreen-symbolic"},
    {"terminal", "utilities-terminal-symbolic"},
    {"display", "video-display-symbolic"},
    {"folder", "folder-symbolic"},
    {"house", "go-home-symbolic"},
    {"switch.2", "applications-engineering-symbolic"},
    {"gearshape", "emblem-system-symbolic"},
    {"list.bullet.rectangle", "view-list-symbolic"},
    {"arrow.left.arrow.right.circle.fill", "network-transmit-receive-symbolic"},
    {"arrow.left.arrow.right", "network-transmit-receive-symbolic"},
    {"line.3.horizontal.decrease.circle", "view-list-symbolic"},
    {"arrow.triangle.branch", "media-playlist-shuffle-symbolic"},
    {"questionmark.circle", "dialog-question-symbolic"},
    {"exclamationmark.circle", "emblem-important-symbolic"},
    {"waveform.path.ecg", "system-run-symbolic"},
    {"square.and.arrow.down", "document-save-symbolic"},
    {"wifi", "network-wireless-symbolic"},
    {"plus.circle", "list-add-symbolic"},
    {"minus.circle", "list-remove-symbolic"},
    {"bookmark", "bookmark-new-symbolic"},
    {"bookmark.fill", "starred-symbolic"},
    {"book", "user-bookmarks-symbolic"},
    // An outlined pin for a tab that is not pinned, a filled one for a pinned tab.
    {"pin", "dev.quenmor.vexa.pin-symbolic"},
    {"pin.fill", "dev.quenmor.vexa.pin-fill-symbolic"},
    {"doc", "text-x-generic-symbolic"},
    {"chevron.up", "pan-up-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
};
}  // namespace

// Answers from the table alone: true does not promise that the current theme has the icon.
bool hasIconForSymbol(std::string_view symbol) {
    for (const auto& [name, icon] : table)
        if (name == symbol) return true;
    return false;
}

std::string iconForSymbol(std::string_view symbol) {
    for (const auto& [name, icon] : table)
        if (name == symbol) return std::string(icon);
    // A name rather than an empty string, so an unknown symbol shows up as the broken-image icon.
    return "image-missing";
}

// Can be called again: the theme's search path is checked each time, so the folder is added once
// per theme. Belongs on GTK's main thread.
void installIcons() {
    GdkDisplay* display = gdk_display_get_default();
    // Nothing is remembered here, so a later call, once a display is open, still installs the
    // icons.
    if (!display) return;
    // A moved prefix and the build tree carry their own icon folder beside share/vexa.
    const auto icons = resourceDirectory().parent_path() / "icons";
    // With this argument is_directory answers false on an error instead of throwing. With
    // resources in /opt/app/share/vexa, the folder tested is /opt/app/share/icons.
    std::error_code error;
    if (!std::filesystem::is_directory(icons, error)) return;
    // The display owns the theme, so it is not released here; the list of paths below is a copy
    // that must be freed.
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
    char** paths = gtk_icon_theme_get_search_path(theme);
    bool present = false;
    // Paths are compared as written, without consulting the disk: a symbolic link to the same
    // folder counts as a different one.
    for (char** path = paths; path && *path; ++path)
        if (std::filesystem::path(*path) == icons) present = true;
    g_strfreev(paths);
    // The folder goes to the end of the search path, behind the directories already there.
    if (!present) gtk_icon_theme_add_search_path(theme, icons.c_str());
}

}  // namespace vexa::ui
