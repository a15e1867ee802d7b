/*
 * Adapts a transport::Transport to the KeyExchangeConnection interface by passing each call
 * straight on, so results and failures are those of the transport.
 */
#include "keyexchange/connection.h"

namespace vexa::keyexchange {

namespace {

class TransportConnection final : public KeyExchangeConnection {
public:
    explicit TransportConnection(std::shared_ptr<transport::Transport> transport) : transport_(std::move(transport)) {}

    void setObserver(std::weak_ptr<transport::TransportObserver> observer) override {
        transport_->setObserver(std::move(observer));
    }
    Task<std::string> createKeyExchangeDescription(std::optional<std::string> offer,
                                                   std::optional<std::string> stunURL) override {
        return transport_->createKeyExchangeDescription(std::move(offer), std::move(stunURL));
    }
    Task<void> acceptAnswer(std::string answer) override { return transport_->acceptAnswer(std::move(answer)); }
    Task<void> sendExchange(std::string text) override { return transport_->sendExchange(std::move(text)); }
    Task<void> close() override { return transport_->close(); }

private:
    // Shared with whoever supplied it, and never null when built through transportConnection; the
    // forwarding methods rely on that and do not check.
    std::shared_ptr<transport::Transport> transport_;
};

}  // namespace

std::shared_ptr<KeyExchangeConnection> transportConnection(std::shared_ptr<transport::Transport> transport) {
    // A null argument asks for a newly created transport, which the returned connection then
    // holds.
    if (!transport) transport = transport::Transport::create();
    return std::make_shared<TransportConnection>(std::move(transport));
}

}  // namespace vexa::keyexchange
