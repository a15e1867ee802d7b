#include "session/transport_bridge.h"

#include "base/error.h"

namespace vexa::session {

namespace {

// Until the WebRTC transport bridge is linked in, a connection cannot be made: every call fails.
class UnavailableTransport final : public SessionTransport {
public:
    bool connectionWasInterrupted() const override { return false; }
    Task<std::string> createSessionDescription(std::optional<std::string>, std::optional<std::string>,
                                               std::optional<HotspotICEAddresses>) override {
        throw KeyedError("transport.unavailable");
        co_return std::string();
    }
    Task<void> acceptAnswer(std::string) override {
        throw KeyedError("transport.unavailable");
        co_return;
    }
    Task<void> close() override { co_return; }
    Task<std::string> callModule(std::string, Options) override {
        throw KeyedError("transport.unavailable");
        co_return std::string();
    }
    Task<bool> sendTerminal(TerminalFrame) override {
        throw KeyedError("transport.unavailable");
        co_return false;
    }
    void log(const std::string&, std::optional<std::string>) override {}
    void startSharingDisplayName() override {}
};

}  // namespace

std::shared_ptr<SessionTransport> TransportBridge::create() { return std::make_shared<UnavailableTransport>(); }

}  // namespace vexa::session
