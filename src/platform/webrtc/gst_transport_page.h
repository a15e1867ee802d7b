#pragma once
// The transport page as a native engine on GStreamer's webrtcbin, one pipeline per connection.
//
// Descriptions are complete: an offer or answer is handed out only after ICE gathering finished (or
// the gathering limit passed), with every candidate in it. The offerer opens four ordered, reliable
// data channels before it creates the offer, so the answerer receives them with the connection:
//
//   "vexa-control"  messages between the two engines (below)
//   "terminal"      terminal frames, one JSON text per message; closed and reopened on request
//   "file"          file-transfer frames, usable once both sides sent {"enable":"file"}
//   "browser"       browser-tunnel frames, usable once both sides sent {"enable":"browser"}
//
// Control messages are JSON objects with one key:
//   {"enable":"file"|"browser"}          this side enabled that channel ("enableFiles", "enableBrowser")
//   {"exchange":"<text>"}                a key-exchange text; the peer reports it as "message"
//   {"displayName":"<name>"}             the peer reports it as "peerDisplayName"
//   {"lanRequest":"<uuid>"}              the peer reports "lanAddressesRequested"
//   {"lanReply":{"id":"<uuid>","addresses":["..."],"selectedHost":"...","selectedIP":"..."}}
//   {"ping":<ms>} / {"pong":<ms>}        once a second, for the round-trip time
//   {"report":{"local":{candidate},"remote":{candidate}}}   the sender's selected pair, once a second
//   {"bye":true}                         the sender closes; the peer reports "disconnected"
// A candidate is {"address","port","protocolName","candidateType"}. Anything else is dropped.
//
// Everything the host sees runs on the default GLib main context; webrtcbin's own threads only post.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/webrtc/transport_page.h"

namespace vexa::webrtc {

class GstTransportPage final : public TransportPage, public std::enable_shared_from_this<GstTransportPage> {
public:
    struct Configuration {
        // Addresses ICE gathers on; empty means every interface.
        std::vector<std::string> localAddresses;
        // A file batch is answered "busy" while the file channel buffers more than this.
        std::uint64_t busyBytes = 1u << 20;
        // A terminal frame is answered "congested" while the terminal channel buffers more than this.
        std::uint64_t congestedBytes = 8u << 20;
        // A description is handed out at the latest this long after gathering began.
        std::chrono::milliseconds gatheringLimit{5000};
    };

    static std::shared_ptr<GstTransportPage> create();
    static std::shared_ptr<GstTransportPage> create(Configuration configuration);
    ~GstTransportPage() override;

    void attach(Host host) override;
    void load() override;
    void call(const std::string& method, std::int64_t token, const Options& options,
              const std::optional<std::string>& screenScope, Completion done) override;

    struct Connection;
    struct State;

private:
    explicit GstTransportPage(Configuration configuration);
    std::shared_ptr<State> state_;
};

}  // namespace vexa::webrtc
