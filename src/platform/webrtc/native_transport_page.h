#pragma once
// The transport page on the native engine: the same methods, replies, events and channels as
// GstTransportPage (gst_transport_page.h describes them), with a data path of our own. The files
//   native_transport_page.*   loading, and one small handler per method
//   native_connection.*       one peer connection on the main context
//   native_link.*             its ICE agent, DTLS and SCTP on the process's network thread
//   native_dtls.*             DTLS on OpenSSL
//   native_sdp.*              the descriptions
// A message costs one post from the main context to the network thread when sent and one back when
// received; nothing else runs between the channel and the UDP socket.

#include <memory>

#include "platform/webrtc/page_configuration.h"
#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

class NativeTransportPage final : public TransportPage {
public:
    using Configuration = PageConfiguration;

    static std::shared_ptr<NativeTransportPage> create(Configuration configuration = {});
    ~NativeTransportPage() override;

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
    explicit NativeTransportPage(Configuration configuration);
    std::shared_ptr<State> state_;
};

}  // namespace vexa::platform::webrtc
