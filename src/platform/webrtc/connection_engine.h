#pragma once
// A WebRTC engine: it readies itself once, then makes one typed peer connection after another
// (engine_connection.h). engine_choice.h gives the app's and the tests' engine: the native one
// (native_engine.h) unless VEXA_WEBRTC_ENGINE says "gst" (webrtcbin, gst_engine.h). Both speak the same
// wire.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/webrtc/engine_connection.h"
#include "platform/webrtc/engine_configuration.h"

namespace vexa::platform::webrtc {

class ConnectionEngine {
public:
    virtual ~ConnectionEngine() = default;

    virtual const EngineConfiguration& configuration() const = 0;
    // Readies the engine; `done` runs once, on a later turn of the main context, with why it cannot
    // run, or nothing.
    virtual void load(std::function<void(std::optional<std::string> error)> done) = 0;
    // Why this engine cannot answer `offer` (a peer's candidates held or not); nothing when it can.
    virtual std::optional<std::string> offerRefusal(const std::string& offer, bool holdPeer) const = 0;
    // A new connection `token` that offers, or answers, through the STUN server of `stunURL` ("stun:host:port",
    // empty for none). Nothing, with the error text in `error`, when the connection cannot be made.
    virtual std::shared_ptr<EngineConnection> connect(std::int64_t token, bool offerer, const std::string& stunURL,
                                                      ConnectionEvents events, std::string& error) = 0;
};

}  // namespace vexa::platform::webrtc
