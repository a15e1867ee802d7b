#include "platform/webrtc/native_sdp.h"

#include <charconv>

namespace vexa::platform::webrtc::native {

namespace {

template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<SessionDescription> parseDescription(std::string_view text) {
    SessionDescription d;
    bool application = false, inMedia = false, sawMedia = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("m=")) {
            // Only the first application section is ours; other media are not part of this protocol.
            inMedia = !sawMedia && line.starts_with("m=application ") && line.find("DTLS/SCTP") != line.npos;
            if (inMedia) application = true;
            sawMedia = true;
            continue;
        }
        if (sawMedia && !inMedia) continue;
        auto value = [&](std::string_view prefix) -> std::optional<std::string_view> {
            if (!line.starts_with(prefix)) return std::nullopt;
            return line.substr(prefix.size());
        };
        if (auto v = value("a=ice-ufrag:")) d.iceUfrag = *v;
        else if (auto v = value("a=ice-pwd:")) d.icePwd = *v;
        else if (auto v = value("a=fingerprint:")) d.fingerprint = *v;
        else if (auto v = value("a=setup:")) d.setup = *v;
        else if (auto v = value("a=mid:")) d.mid = *v;
        else if (auto v = value("a=sctp-port:")) {
            if (auto port = number<std::uint16_t>(*v)) d.sctpPort = *port;
        } else if (auto v = value("a=max-message-size:")) {
            if (auto size = number<std::uint64_t>(*v)) d.maximumMessageSize = *size;
        } else if (line.starts_with("a=candidate:")) {
            d.candidates.emplace_back(line);
        }
    }
    if (!application || d.iceUfrag.empty() || d.icePwd.empty() || d.fingerprint.empty()) return std::nullopt;
    return d;
}

std::string writeDescription(const SessionDescription& d, std::uint64_t sessionId) {
    std::string s;
    s += "v=0\r\n";
    s += "o=- " + std::to_string(sessionId) + " 0 IN IP4 0.0.0.0\r\n";
    s += "s=-\r\nt=0 0\r\n";
    s += "a=ice-options:trickle\r\n";
    s += "a=group:BUNDLE " + d.mid + "\r\n";
    s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    s += "c=IN IP4 0.0.0.0\r\n";
    s += "a=setup:" + d.setup + "\r\n";
    s += "a=ice-ufrag:" + d.iceUfrag + "\r\n";
    s += "a=ice-pwd:" + d.icePwd + "\r\n";
    s += "a=mid:" + d.mid + "\r\n";
    s += "a=sctp-port:" + std::to_string(d.sctpPort) + "\r\n";
    if (d.maximumMessageSize) s += "a=max-message-size:" + std::to_string(*d.maximumMessageSize) + "\r\n";
    s += "a=fingerprint:" + d.fingerprint + "\r\n";
    for (const auto& c : d.candidates) s += c + "\r\n";
    return s;
}

}  // namespace vexa::platform::webrtc::native
