/*
 * Text is looked up by key in a table loaded once from the resource folder, then its printf-style
 * conversions are replaced with ready-made strings. Failures degrade instead of throwing: without
 * a readable catalogue, keys stand for their own text.
 */
#include "base/strings.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace vexa {

std::filesystem::path executableDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

std::filesystem::path resourceDirectory() {
    if (const char* dir = std::getenv("VEXA_SHARE_DIR"); dir && *dir) return dir;
    // Resolved as text, without touching the disk: an executable in /usr/bin gives
    // /usr/share/vexa.
    return (executableDirectory() / ".." / "share" / "vexa").lexically_normal();
}

namespace {
const std::unordered_map<std::string, std::string>& catalogue() {
    static std::unordered_map<std::string, std::string> table;
    static std::once_flag once;
    // The table is filled once and only read afterwards, so callers on several threads need no
    // lock.
    std::call_once(once, [] {
        std::ifstream in(resourceDirectory() / "strings" / "en.json");
        if (!in) return;
        // With exceptions off, malformed JSON yields a discarded value, which fails the object
        // check below.
        auto json = nlohmann::json::parse(in, nullptr, false);
        if (!json.is_object()) return;
        for (auto& [key, value] : json.items())
            if (value.is_string()) table.emplace(key, value.get<std::string>());
    });
    return table;
}
}  // namespace

std::string localized(const std::string& key) {
    const auto& table = catalogue();
    auto it = table.find(key);
    return it == table.end() ? key : it->second;
}

std::string formatText(const std::string& format, const std::vector<std::string>& arguments) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out.push_back(c);
            continue;
        }
        if (format[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t position = 0;
        std::size_t digitsStart = j;
        while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
        if (j < format.size() && format[j] == '$' && j > digitsStart) {
            position = std::stoul(format.substr(digitsStart, j - digitsStart));
            ++j;
        } else {
            // Digits without a "$" are a width, as in "%5d", so they are rescanned with the flags.
            // Width, precision and length are skipped, not applied: "%.2f" inserts its argument
            // unchanged.
            j = digitsStart;
        }
        while (j < format.size() && std::string_view("-+ #0.123456789").find(format[j]) != std::string_view::npos) ++j;
        while (j < format.size() && std::string_view("hlqLzjt").find(format[j]) != std::string_view::npos) ++j;
        if (j >= format.size() || std::string_view("@sdiuxXfFeEgGc").find(format[j]) == std::string_view::npos) {
            // Not a known conversion, so only the percent sign is copied and scanning resumes
            // right after it: "50% off" stays as it is.
            out.push_back(c);
            continue;
        }
        // Positions count from 1 and leave `next` alone: "%2$@ %@" takes the second argument, then
        // the first.
        std::size_t index = position > 0 ? position - 1 : next++;
        if (index < arguments.size()) out += arguments[index];
        i = j;
    }
    return out;
}

std::string localizedFormat(const std::string& key, const std::vector<std::string>& arguments) {
    return formatText(localized(key), arguments);
}

}  // namespace vexa
