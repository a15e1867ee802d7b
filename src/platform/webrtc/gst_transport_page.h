#pragma once
// The WebRTC engine: the transport page as a native engine on GStreamer's webrtcbin, one pipeline per
// connection. This folder holds
//   transport_page.h           the interface the transport bridge calls
//   engine_connection.h        one peer connection in types: channels, sends and their results, statistics
//   connection_core.*          what both engines' connections share: channel states, terminal, control
//   gst_transport_page.*       this engine: loading, and one small handler per method
//   gst_connection*.cpp/.h     one peer connection's network part: pipeline, channel handles, descriptions
//   page_state.h, page_guest.* what both engines' pages share: method dispatch, video, the screen session
//   control_message.*          the messages between the two engines and their text form
//   channel_gate.*             readiness of the file and browser channels, frames kept until then
//   connection_statistics.*    the "connectionStatistics" text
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
//   "media"         screen audio, microphone and cursor; unordered, never retransmitted (page_guest.h)
//   "guest"         the screen session's handshakes, clipboard, control grant and input (page_guest.h)
//
// Every channel but "media" is ordered and reliable.
//
// Everything the host sees runs on the default GLib main context; webrtcbin's own threads only post.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/webrtc/page_configuration.h"
#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

// Whether GStreamer is loaded and has one of the named elements (a decoder's plug-in, say).
bool gstHasAnyElement(std::initializer_list<const char*> names);

class GstTransportPage final : public TransportPage, public std::enable_shared_from_this<GstTransportPage> {
public:
    using Configuration = PageConfiguration;

    static std::shared_ptr<GstTransportPage> create();
    static std::shared_ptr<GstTransportPage> create(Configuration configuration);
    ~GstTransportPage() override;

    void attach(Host host) override;
    void load() override;
    using TransportPage::request;  // the worded forms
    using TransportPage::send;
    void call(const std::string& method, std::int64_t token, const Options& options,
              const std::optional<std::string>& screenScope, Completion done) override;
    void send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope,
              Answered done) override;
    void request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                 Answered done) override;

private:
    struct State;
    explicit GstTransportPage(Configuration configuration);
    std::shared_ptr<State> state_;
};

}  // namespace vexa::platform::webrtc
