/*
 * Finds a name for this device and cleans names for display. `deviceDisplayName` asks its callback
 * for a host name and passes it through `sanitizedDisplayName`, falling back to a fixed name if
 * either step yields nothing.
 */
#include "base/display_name.h"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "base/unicode.h"

namespace vexa {

namespace {
constexpr std::size_t kNameByteLimit = 96;

}  // namespace

std::optional<std::string> sanitizedDisplayName(std::string_view text) {
    std::u32string kept;
    for (char32_t c : decodeUtf8Lossy(text))
        if (!isControlOrFormat(c) && !isNewlineScalar(c)) kept.push_back(c);
    // Trimmed before the cut so that leading blanks do not use up the 96 bytes, and again
    // afterwards because the cut may end on a blank.
    const std::string trimmed = encodeUtf8(trimWhitespaceAndNewlines(kept));
    const std::string cut(wholeCharacterPrefix(trimmed, trimmed.size(), kNameByteLimit));
    std::string result = encodeUtf8(trimWhitespaceAndNewlines(decodeUtf8Lossy(cut)));
    if (result.empty()) return std::nullopt;
    return result;
}

namespace {
// PRETTY_HOSTNAME as systemd-hostnamed writes it: shell-style, optionally quoted.
std::optional<std::string> machineInfoPrettyHostname() {
    std::ifstream in("/etc/machine-info");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        std::string value = line.substr(16);
        std::string out;
        char quote = 0;
        // Quotes are dropped and a backslash keeps the next character, except inside single
        // quotes, where it is literal: "Lab \"A\"" gives Lab "A".
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
                out.push_back(value[++i]);
            } else {
                out.push_back(c);
            }
        }
        if (!out.empty()) return out;
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> localizedHostName() {
    if (auto pretty = machineInfoPrettyHostname()) return pretty;
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so the name is terminated even if it fills the
    // rest.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

std::string deviceDisplayName(const std::function<std::optional<std::string>()>& hostName) {
    if (auto name = hostName ? hostName() : std::nullopt) {
        if (auto cleaned = sanitizedDisplayName(*name)) return *cleaned;
    }
    return "Mac";
}

}  // namespace vexa
