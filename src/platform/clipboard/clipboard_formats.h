#pragma once
// How the display's clipboard formats (MIME types) and the peers' type identifiers map onto each other:
// one table for reading and writing. Files travel as the file-URL type, read from a URI list and written
// back as a URI list and as the file managers' copied-files list.
#include <optional>
#include <string_view>

namespace vexa::platform::clipboard {

struct ClipboardFormat {
    std::string_view mime;
    std::string_view type;
};

inline constexpr ClipboardFormat clipboardFormats[] = {
    {"text/plain;charset=utf-8", "public.utf8-plain-text"},
    {"text/html", "public.html"},
    {"text/rtf", "public.rtf"},
    {"image/png", "public.png"},
    {"image/jpeg", "public.jpeg"},
    {"image/tiff", "public.tiff"},
    {"application/pdf", "com.adobe.pdf"},
    // Password managers mark what they copy; it never leaves this computer.
    {"x-kde-passwordManagerHint", "org.nspasteboard.ConcealedType"},
    // Contents this application wrote from the peer's clipboard.
    {"application/x-vexa-screen-clipboard", "dev.quenmor.vexa.screen-clipboard"},
};
inline constexpr std::string_view uriListMime = "text/uri-list";
inline constexpr std::string_view copiedFilesMime = "x-special/gnome-copied-files";
inline constexpr std::string_view fileURLType = "public.file-url";

inline std::optional<std::string_view> typeForMime(std::string_view mime) {
    for (const auto& f : clipboardFormats)
        if (f.mime == mime) return f.type;
    return std::nullopt;
}
inline std::optional<std::string_view> mimeForType(std::string_view type) {
    for (const auto& f : clipboardFormats)
        if (f.type == type) return f.mime;
    return std::nullopt;
}

}  // namespace vexa::platform::clipboard
