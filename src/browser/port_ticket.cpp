#include "browser/port_ticket.h"

#include <string_view>
#include <vector>

#include "browser/http_text.h"

namespace vexa::browser {

std::optional<BrowserPortTicket::Marker> BrowserPortTicket::parseMarker(const Bytes& head) {
    const std::string text = latin1Text(head);
    const auto lineEnd = text.find("\r\n");
    if (lineEnd == std::string::npos) return std::nullopt;
    const auto parts = splitBlanks(std::string_view(text).substr(0, lineEnd));
    if (parts.size() != 3) return std::nullopt;
    const std::string& target = parts[1];
    const auto cut = target.find_last_of("?&");
    if (cut == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(target).substr(cut + 1);
    if (!rest.starts_with(markerName)) return std::nullopt;
    rest.remove_prefix(std::string_view(markerName).size());
    if (rest.size() != 36) return std::nullopt;
    auto id = Uuid::parse(rest);
    if (!id) return std::nullopt;
    return Marker{*id, target.substr(0, cut)};
}

}  // namespace vexa::browser
