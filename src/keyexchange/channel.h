#pragma once
// One attempt of a key exchange between the device that read an invite (the joining device, `start`)
// and the device that issued it (the inviting device, `accept`, when the joining device's offer reaches
// it as a push notice). The two swap session descriptions through the push gateway, open a temporary
// peer connection of their own and then exchange up to 24 sealed texts over it in each direction.
// What those texts say is the caller's. The only time limit of its own is the invite's expiry: every
// wait ends with APNSGatewayError::expired at that moment. Main thread only.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/task.h"
#include "keyexchange/cipher.h"
#include "keyexchange/connection.h"
#include "keyexchange/notice.h"
#include "keyexchange/stream.h"
#include "signaling/gateway.h"
#include "signaling/post.h"

namespace vexa::pairing {
class PairingIdentity;
}

namespace vexa::keyexchange {

// What a channel reaches outside itself.
struct KeyExchangeServices {
    std::shared_ptr<Clock> clock = Clock::system();
    // The gateway whose addresses an invite's must be; none: no gateway set, every request refused.
    std::shared_ptr<signaling::PushGateway> gateway;
    // Posts a prepared request to the push gateway; throws what the gateway client throws.
    std::function<Task<void>(signaling::PreparedRequest)> post;
    // This device's push registration, when it has one.
    std::function<std::optional<KeyExchangeBridge::PushRegistration>()> localPushRegistration;
    std::function<std::shared_ptr<KeyExchangeConnection>()> makeConnection;

    // Posting through `gateway`'s session, no push registration, a fresh transport.
    static KeyExchangeServices standard(std::shared_ptr<signaling::PushGateway> gateway);

    const signaling::GatewaySettings& gatewaySettings() const;
};

class KeyExchangeChannel final : public PendingKeyExchangeChannel,
                                 public transport::TransportObserver,
                                 public std::enable_shared_from_this<KeyExchangeChannel> {
public:
    static constexpr std::size_t maximumMessages = 24;
    static constexpr Duration connectedCloseDelay = std::chrono::milliseconds(300);

    // The joining device's side: posts the sealed offer with a return grant for `registration` (else
    // the services' one) and returns once the connection is up. APNSGatewayError (invalidQR without the
    // direct channel, invalidToken without a push registration, expired), the version failure of the
    // answer, the gateway's and the connection's errors, CancellationError.
    static Task<std::shared_ptr<KeyExchangeChannel>> start(
        KeyExchangeInvite invite, std::optional<std::string> stunURL,
        std::optional<KeyExchangeBridge::PushRegistration> registration,
        std::shared_ptr<KeyExchangeConnection> connection, KeyExchangeServices services);

    // The inviting device's side, for the joining device's offer notice. APNSGatewayError (invalidQR
    // for a notice the invite does not accept, invalidResponse for an offer without return grant), the
    // return grant's and the version negotiation's failures, the gateway's and the connection's errors.
    static Task<std::shared_ptr<KeyExchangeChannel>> accept(KeyExchangeInvite invite, KeyExchangeNotice notice,
                                                            std::shared_ptr<pairing::PairingIdentity> identity,
                                                            std::optional<std::string> stunURL,
                                                            std::shared_ptr<KeyExchangeConnection> connection,
                                                            KeyExchangeServices services);

    // The construction both sides share: ciphers by side, the connection's observer and the expiry
    // watch. Not entered in the table of waiting channels.
    static std::shared_ptr<KeyExchangeChannel> make(KeyExchangeInvite invite, Uuid attempt, bool host,
                                                    std::optional<std::string> replySignature,
                                                    std::shared_ptr<KeyExchangeConnection> connection,
                                                    KeyExchangeServices services);

    KeyExchangeChannel(const KeyExchangeChannel&) = delete;
    KeyExchangeChannel& operator=(const KeyExchangeChannel&) = delete;
    ~KeyExchangeChannel() override;

    // APNSGatewayError::expired once closed or expired; sealing and sending errors leave it open.
    Task<void> send(std::string text);
    // The next opened message; the closing error once none is left.
    Task<std::string> nextMessage();
    // Idempotent; every waiter gets `error` (a cancellation when none).
    void close(std::exception_ptr error = nullptr);
    // Whether this joining channel took the answer notice; nothing changes when it did not.
    bool deliverAnswer(const KeyExchangeNotice& notice) override;

    // The description seal of this side's bootstrap role, and the opening of the peer's.
    std::string sealDescription(std::string_view sdp, const std::optional<Envelope>& reply,
                                std::optional<ProtocolVersion> protocolVersion) const;
    KeyExchangeDescription openDescription(std::string_view frame) const;

    const Uuid& attempt() const { return attempt_; }
    const KeyExchangeInvite& invite() const { return invite_; }
    const std::shared_ptr<KeyExchangeConnection>& connection() const { return connection_; }
    bool host() const { return host_; }
    const std::optional<std::string>& replySignature() const { return replySignature_; }
    const KeyExchangeCipher& outbound() const { return outbound_; }
    const KeyExchangeCipher& inbound() const { return inbound_; }
    bool closed() const { return closed_; }
    bool acceptedAnswer() const { return acceptedAnswer_; }
    bool connected() const { return connected_; }
    std::size_t received() const { return received_; }

    void transportEvent(const transport::TransportEvent& event) override;

private:
    KeyExchangeChannel(KeyExchangeInvite invite, Uuid attempt, bool host, std::optional<std::string> replySignature,
                       std::shared_ptr<KeyExchangeConnection> connection, KeyExchangeServices services);

    Task<std::string> nextAnswer();
    Task<void> waitUntilReady();
    static Task<void> watchExpiry(std::weak_ptr<KeyExchangeChannel> weak, std::shared_ptr<Clock> clock, Date expires);
    static Task<void> closeTransport(std::shared_ptr<KeyExchangeConnection> connection, bool connected,
                                     std::shared_ptr<Clock> clock);
    bool expired() const { return !(services_.clock->now() < invite_.expires); }

    Uuid attempt_;
    KeyExchangeInvite invite_;
    std::shared_ptr<KeyExchangeConnection> connection_;
    bool host_;
    std::optional<std::string> replySignature_;
    KeyExchangeCipher outbound_;
    KeyExchangeCipher inbound_;
    TaskHandle expiry_;
    bool closed_ = false;
    bool acceptedAnswer_ = false;
    bool connected_ = false;
    std::size_t received_ = 0;
    std::shared_ptr<ExchangeStream<std::string>> answers_ = std::make_shared<ExchangeStream<std::string>>(1);
    std::shared_ptr<ExchangeStream<bool>> ready_ = std::make_shared<ExchangeStream<bool>>(1);
    std::shared_ptr<ExchangeStream<std::string>> messages_ =
        std::make_shared<ExchangeStream<std::string>>(maximumMessages);
    KeyExchangeServices services_;
};

}  // namespace vexa::keyexchange
