#pragma once
// What a `Transport` drives: one peer connection at a time, each made for a token (the transport's
// generation), its requests and bytes, and its typed events and questions, each carrying the token back.
// `EngineLink` (engine_link.h) is the link over one of the WebRTC engines; tests script their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/webrtc/connection_requests.h"
#include "platform/webrtc/engine_connection.h"
#include "transport/questions.h"

namespace vexa::transport {

class PeerLink {
public:
    // The connection `token`'s events (engine_connection.h). A screen-scoped message or video packet
    // carries the screen session the connection holds (empty without one); any other, none. Every
    // callback runs on the main context.
    struct Events {
        std::function<void(std::int64_t token, platform::webrtc::ConnectionState, const std::string& detail,
                           bool networkInterrupted)>
            stateChanged;
        std::function<void(std::int64_t token, const std::string& label, bool usable)> channelChanged;
        std::function<void(std::int64_t token, const std::string& label, std::string bytes)> received;
        std::function<void(std::int64_t token, std::string packet, bool keyFrame, const std::string& screen)>
            videoPacket;
        std::function<void(std::int64_t token, platform::webrtc::PeerMessage, const std::optional<std::string>& screen)>
            message;
        // The link's questions; unset, each is refused.
        std::function<void(Question, std::function<void(QuestionAnswer)>)> question;
    };

    virtual ~PeerLink() = default;

    virtual void attach(Events events) = 0;
    // Readies the engine; `done` follows on a later turn of the main context with why it cannot run, or
    // nothing.
    virtual void load(std::function<void(std::optional<std::string> error)> done) = 0;
    // A request on the connection `token`: `requests::Describe` makes a new connection of that token and
    // `requests::Close` ends the one there is. With a screen scope the call must belong to that screen
    // session. `done` runs exactly once, on the main context, perhaps within the call.
    virtual void request(std::int64_t token, const platform::webrtc::Request& request,
                         const std::optional<std::string>& screenScope, platform::webrtc::Answered done) = 0;
    // Bytes on the connection `token`, refused as a request would be.
    virtual void send(std::int64_t token, platform::webrtc::Payload payload,
                      const std::optional<std::string>& screenScope, platform::webrtc::Answered done) = 0;
};

}  // namespace vexa::transport
