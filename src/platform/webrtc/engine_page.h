#pragma once
// The transport page over an engine: its named calls read into the link's requests and bytes, their
// answers in the calls' words, and the connection's events and questions as the page's bodies for a
// host that does not hear them typed. Answers always arrive after the call returns, as a script's
// promise would.

#include <memory>

#include "platform/webrtc/connection_engine.h"
#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

class PageLink;

class EnginePage final : public TransportPage {
public:
    static std::shared_ptr<EnginePage> create(std::shared_ptr<ConnectionEngine> engine);
    ~EnginePage() override;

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
    explicit EnginePage(std::shared_ptr<PageLink> link);
    struct Bodies;
    std::shared_ptr<PageLink> link_;
    std::shared_ptr<Host> host_;
};

}  // namespace vexa::platform::webrtc
