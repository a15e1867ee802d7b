#pragma once
// The texts of a desktop notification as they go to the notification server. A freedesktop server may
// render a body's markup (links, images, bold), and the texts come from peers and programs: every poster
// passes them through here. The summary is plain text to the server; both are cut to a bounded length.
#include <cstddef>
#include <string>
#include <string_view>

namespace vexa::platform::notify {

struct DesktopTexts {
    std::string summary;
    std::string body;
};

inline constexpr std::size_t maximumSummaryBytes = 256;
inline constexpr std::size_t maximumBodyBytes = 512;  // before escaping: a terminal message (320) is never cut

// At most `limit` bytes of `text`, ending on a character boundary; a text that was cut ends in "…"
// within the limit.
std::string boundedText(std::string_view text, std::size_t limit);
// `&`, `<`, `>` and both quotes as entities, and the characters markup cannot hold as character
// references: the server shows the text, never markup in it.
std::string markupEscaped(std::string_view text);
// The summary bounded, the body bounded and escaped.
DesktopTexts desktopTexts(std::string_view summary, std::string_view body);

}  // namespace vexa::platform::notify
