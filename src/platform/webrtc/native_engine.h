#pragma once
// The native engine: the same connections, channels and wire as the webrtcbin engine (gst_engine.h
// describes them), with a data path of our own. The files
//   native_engine.*       the engine: the STUN setting and the descriptions it reads
//   native_connection.*   one peer connection on the main context
//   native_link.*         its ICE agent, DTLS and SCTP on the process's network thread
//   native_dtls.*         DTLS on OpenSSL
//   native_sdp.*          the descriptions
// A message costs one post from the main context to the network thread when sent and one back when
// received; nothing else runs between the channel and the UDP socket.

#include <memory>

#include "platform/webrtc/connection_engine.h"

namespace vexa::platform::webrtc {

class NativeEngine final : public ConnectionEngine {
public:
    explicit NativeEngine(EngineConfiguration configuration = {}) : configuration_(std::move(configuration)) {}

    const EngineConfiguration& configuration() const override { return configuration_; }
    void load(std::function<void(std::optional<std::string> error)> done) override;
    std::optional<std::string> offerRefusal(const std::string& offer, bool holdPeer) const override;
    std::shared_ptr<EngineConnection> connect(std::int64_t token, bool offerer, const std::string& stunURL,
                                              ConnectionEvents events, std::string& error) override;

private:
    const EngineConfiguration configuration_;
};

}  // namespace vexa::platform::webrtc
