#include "settings/login_item.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace vexa::settings {

namespace {

std::filesystem::path configHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return config;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config";
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string execArgument(const std::string& program) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string argument;
    if (program.find_first_of(reserved) == std::string::npos) {
        argument = program;
    } else {
        argument = "\"";
        for (char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
            argument += c;
        }
        argument += '"';
    }
    // The Exec value is also a string of the entry: its backslashes and field codes are escaped once more.
    std::string value;
    for (char c : argument) {
        if (c == '\\') value += '\\';
        if (c == '%') value += '%';
        value += c;
    }
    return value;
}

std::string autostartEntryText(const std::filesystem::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=VEXA\n"
           "Exec=" +
           execArgument(program.string()) +
           " --autostart\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

LoginItem LoginItem::forUser() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return {configHome() / "autostart" / kAutostartFileName, error ? std::filesystem::path() : program};
}

bool LoginItem::enabled() const {
    std::ifstream file(entry);
    if (!file) return false;
    bool inEntry = false;
    for (std::string line; std::getline(file, line);) {
        const auto text = trimmed(line);
        if (!text.empty() && text.front() == '[') {
            inEntry = text == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto equals = text.find('=');
        if (equals == std::string::npos || trimmed(text.substr(0, equals)) != "Hidden") continue;
        if (trimmed(text.substr(equals + 1)) == "true") return false;
    }
    return true;
}

std::optional<std::string> LoginItem::setEnabled(bool on) const {
    std::error_code error;
    if (!on) {
        std::filesystem::remove(entry, error);
        if (error) return entry.string() + ": " + error.message();
        return std::nullopt;
    }
    if (program.empty() || !program.is_absolute()) return "The program's own path is not known.";
    const auto folder = entry.parent_path();
    std::filesystem::create_directories(folder, error);
    if (error) return folder.string() + ": " + error.message();
    if (!std::filesystem::is_directory(folder, error)) return folder.string() + ": not a folder";
    // Written beside the entry and renamed over it, so that a session starting meanwhile never reads half.
    auto partial = entry;
    partial += ".partial-" + std::to_string(::getpid());
    {
        std::ofstream file(partial, std::ios::trunc);
        file << autostartEntryText(program);
        file.close();
        if (!file) {
            std::filesystem::remove(partial, error);
            return partial.string() + ": cannot be written";
        }
    }
    std::filesystem::rename(partial, entry, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return entry.string() + ": " + error.message();
    }
    return std::nullopt;
}

}  // namespace vexa::settings
