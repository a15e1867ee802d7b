/*
 * Turns the engine's configuration and a STUN setting into the settings of one native connection.
 * `connect` copies the configured limits, has `stunServerFrom` split the URL, and hands the result
 * to `NativeConnection::start`. An offer can be tested beforehand with `offerRefusal`, which only
 * parses it. Refusals travel as text with a `transport.` code in front and the detail in brackets.
 */
#include "platform/webrtc/native_engine.h"

#include <charconv>
#include <utility>

#include "base/main_loop.h"
#include "platform/webrtc/native_connection.h"
#include "platform/webrtc/native_sdp.h"

namespace vexa::platform::webrtc {

namespace {

// WebRTC writes "stun:host:port" (the port defaults to 3478); nothing for anything else.
std::optional<std::pair<std::string, std::uint16_t>> stunServerFrom(std::string url) {
    if (url.starts_with("stun://")) url.erase(0, 7);
    else if (url.starts_with("stun:")) url.erase(0, 5);
    else return std::nullopt;
    std::uint16_t port = 3478;
    std::string host = url;
    // A colon counts as the port's only when no ']' follows it: "[::1]:5000" splits at the last
    // colon, while "[::1]" keeps its colons and port 3478.
    if (auto colon = url.rfind(':'); colon != std::string::npos && url.find(']', colon) == std::string::npos) {
        host = url.substr(0, colon);
        const auto text = url.substr(colon + 1);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        // The whole text must be a number from 1 to 65535: "70000" overflows the type, "34x"
        // leaves a rest, and nothing after the colon is an error too.
        if (error != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
    }
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    return std::pair{host, port};
}

}  // namespace

void NativeEngine::load(std::function<void(std::optional<std::string> error)> done) {
    MainLoop::post([done = std::move(done)] { done(std::nullopt); });
}

std::optional<std::string> NativeEngine::offerRefusal(const std::string& offer, bool) const {
    std::string why;
    if (!native::parseDescription(offer, &why)) return "transport.sdp.invalid (" + why + ")";
    return std::nullopt;
}

std::shared_ptr<EngineConnection> NativeEngine::connect(std::int64_t token, bool offerer, const std::string& stunURL,
                                                        ConnectionEvents events, std::string& error) {
    native::NativeConnection::Settings settings;
    settings.localAddresses = configuration_.localAddresses;
    settings.gatheringLimit = configuration_.gatheringLimit;
    settings.budgets = {configuration_.busyBytes, configuration_.congestedBytes};
    if (!stunURL.empty()) {
        auto server = stunServerFrom(stunURL);
        // A malformed URL ends the attempt here, before any connection is started.
        if (!server) {
            error = "transport.stun.invalid (" + stunURL + ")";
            return nullptr;
        }
        settings.stunHost = server->first;
        settings.stunPort = server->second;
    }
    return native::NativeConnection::start(token, offerer, std::move(settings), std::move(events), error);
}

}  // namespace vexa::platform::webrtc
