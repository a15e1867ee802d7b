#pragma once
// Opening the application at login: an XDG autostart entry of our own in the autostart folder of the
// user's configuration home. The file is the only truth, so it is read again whenever it may have
// changed; the application keeps no setting of its own for it.
#include <filesystem>
#include <optional>
#include <string>

namespace vexa::settings {

inline constexpr const char* kAutostartFileName = "dev.quenmor.vexa.desktop";

// The entry's text: it starts `program` (an absolute path) with "--autostart", which opens no window.
std::string autostartEntryText(const std::filesystem::path& program);
// `program` as one argument of a desktop entry's Exec line: quoted when it holds a reserved character,
// with the escapes the quoting and the entry's string type each need.
std::string execArgument(const std::string& program);

struct LoginItem {
    std::filesystem::path entry;
    std::filesystem::path program;

    // $XDG_CONFIG_HOME/autostart (or ~/.config/autostart) and the running program's own path.
    static LoginItem forUser();

    // Our file is there and is not Hidden.
    bool enabled() const;
    // Writes (atomically) or removes the entry; the failure's description, none on success.
    std::optional<std::string> setEnabled(bool on) const;
};

}  // namespace vexa::settings
