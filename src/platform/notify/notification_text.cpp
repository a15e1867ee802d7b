/*
 * Cuts text to a byte limit without splitting a UTF-8 character, then escapes the body for markup.
 */
#include "platform/notify/notification_text.h"

#include <glib.h>

namespace vexa::platform::notify {

namespace {
constexpr std::string_view ellipsis = "\u2026";

bool continuesCharacter(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
}  // namespace

std::string boundedText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    if (limit < ellipsis.size()) return {};
    // Room is kept for the three-byte mark. With "ab", a four-byte emoji, "cd" and limit 7, end
    // starts at 4, inside the emoji, and backs up to 2.
    std::size_t end = limit - ellipsis.size();
    while (end > 0 && continuesCharacter(text[end])) --end;
    std::string out(text.substr(0, end));
    out += ellipsis;
    return out;
}

std::string markupEscaped(std::string_view text) {
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
}

DesktopTexts desktopTexts(std::string_view summary, std::string_view body) {
    // Escaping follows the cut, so an escaped body may exceed maximumBodyBytes.
    return {boundedText(summary, maximumSummaryBytes), markupEscaped(boundedText(body, maximumBodyBytes))};
}

}  // namespace vexa::platform::notify
