#pragma once
// The WebRTC engines run one peer connection at a time for their host, in types: the webrtcbin engine
// here, on GStreamer, one pipeline per connection, and the native one (native_engine.h). This folder holds
//   connection_engine.h        what an engine is: it loads, and makes connections
//   engine_connection.h        one peer connection in types: descriptions, requests, sends, events
//   connection_requests.*      the requests and bytes a connection takes, their checks and answers
//   connection_core.*          what both engines' connections share: channel states, terminal, control
//   connection_guest.*         the screen session's requests beside the picture
//   gst_engine.*               this engine: loading, the STUN setting
//   gst_connection*.cpp/.h     one peer connection's network part: pipeline, channel handles, descriptions
//   control_message.*          the messages between the two engines and their text form
//   peer_message.*             the peer's messages decoded once into types
//   channel_gate.*             readiness of the file and browser channels, frames kept until then
//   connection_statistics.*    the statistics' text
//   gst_handles.h              owning handles for GLib and GStreamer objects
//
// Descriptions are complete: an offer or answer is handed out only after ICE gathering finished (or
// the gathering limit passed), with every candidate in it. The offerer opens the data channels before it
// creates the offer, so the answerer receives them with the connection (channel_labels.h):
//
//   "vexa-control"  messages between the two engines (control_message.h), video requests among them
//   "terminal"      terminal frames, one JSON text per message; closed and reopened on request
//   "file"          file-transfer frames, usable once both sides sent {"enable":"file"}
//   "browser"       browser-tunnel frames, usable once both sides sent {"enable":"browser"}
//   "video"         screen video packets, binary, cut under the message size (connection_video.cpp)
//   "media"         screen audio, microphone and cursor; unordered, never retransmitted (connection_guest.h)
//   "guest"         the screen session's handshakes, clipboard, control grant and input (connection_guest.h)
//
// Every channel but "media" is ordered and reliable.
//
// Everything the host sees runs on the default GLib main context; webrtcbin's own threads only post.

#include <initializer_list>
#include <memory>

#include "platform/webrtc/connection_engine.h"

namespace vexa::platform::webrtc {

// Whether GStreamer is loaded and has one of the named elements (a decoder's plug-in, say).
bool gstHasAnyElement(std::initializer_list<const char*> names);

class GstEngine final : public ConnectionEngine {
public:
    explicit GstEngine(EngineConfiguration configuration = {}) : configuration_(std::move(configuration)) {}

    const EngineConfiguration& configuration() const override { return configuration_; }
    // Fails without GStreamer or one of the elements a connection needs.
    void load(std::function<void(std::optional<std::string> error)> done) override;
    std::optional<std::string> offerRefusal(const std::string& offer, bool holdPeer) const override;
    std::shared_ptr<EngineConnection> connect(std::int64_t token, bool offerer, const std::string& stunURL,
                                              ConnectionEvents events, std::string& error) override;

private:
    const EngineConfiguration configuration_;
};

}  // namespace vexa::platform::webrtc
