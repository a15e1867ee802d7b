#include "keyexchange/channel.h"

#include <algorithm>

#include "keyexchange/fields.h"
#include "keyexchange/push_request.h"
#include "pairing/errors.h"
#include "pairing/pairing_identity.h"
#include "pairing/text.h"
#include "platform/crypto/keys.h"
#include "protocol/protocol_version.h"
#include "protocol/signal_compaction.h"
#include "signaling/post.h"

namespace vexa::keyexchange {

using pairing::APNSGatewayError;
using protocol::VEXAProtocolVersion;
using signaling::SigningPurpose;
using Case = APNSGatewayError::Case;
namespace Gateway = signaling::APNSGateway;

namespace {

const ProtocolVersionList localVersions{1};

std::exception_ptr cancelled() { return std::make_exception_ptr(CancellationError()); }

}  // namespace

KeyExchangeServices KeyExchangeServices::standard(std::shared_ptr<signaling::PushGateway> gateway) {
    KeyExchangeServices services;
    services.gateway = gateway;
    services.post = [gateway = std::move(gateway)](signaling::PreparedRequest request) {
        return Gateway::postThrough(gateway, std::move(request));
    };
    services.localPushRegistration = [] { return std::optional<KeyExchangeBridge::PushRegistration>(); };
    services.makeConnection = [] { return transportConnection(); };
    return services;
}

const signaling::GatewaySettings& KeyExchangeServices::gatewaySettings() const {
    static const signaling::GatewaySettings none;
    return gateway ? gateway->settings() : none;
}

KeyExchangeChannel::KeyExchangeChannel(KeyExchangeInvite invite, Uuid attempt, bool host,
                                       std::optional<std::string> replySignature,
                                       std::shared_ptr<KeyExchangeConnection> connection, KeyExchangeServices services)
    : attempt_(attempt),
      invite_(std::move(invite)),
      connection_(std::move(connection)),
      host_(host),
      replySignature_(std::move(replySignature)),
      outbound_(invite_.seed, invite_.ticket.signature, attempt_, host ? CipherRole::mac : CipherRole::phone),
      inbound_(invite_.seed, invite_.ticket.signature, attempt_, host ? CipherRole::phone : CipherRole::mac),
      services_(std::move(services)) {}

KeyExchangeChannel::~KeyExchangeChannel() {
    expiry_.cancel();
    // A reader still waiting holds the stream, not the channel: it would wait for good.
    answers_->finish(cancelled());
    ready_->finish(cancelled());
    messages_->finish(cancelled());
}

std::shared_ptr<KeyExchangeChannel> KeyExchangeChannel::make(KeyExchangeInvite invite, Uuid attempt, bool host,
                                                             std::optional<std::string> replySignature,
                                                             std::shared_ptr<KeyExchangeConnection> connection,
                                                             KeyExchangeServices services) {
    if (!connection) connection = services.makeConnection();
    std::shared_ptr<KeyExchangeChannel> channel(new KeyExchangeChannel(
        std::move(invite), attempt, host, std::move(replySignature), std::move(connection), std::move(services)));
    channel->connection_->setObserver(channel);
    channel->expiry_ = spawn(watchExpiry(channel, channel->services_.clock, channel->invite_.expires));
    return channel;
}

Task<void> KeyExchangeChannel::watchExpiry(std::weak_ptr<KeyExchangeChannel> weak, std::shared_ptr<Clock> clock,
                                           Date expires) {
    const auto left = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(expires - clock->now()));
    co_await sleepFor(*clock, left);
    if (co_await isCancelled()) co_return;
    if (auto channel = weak.lock()) channel->close(std::make_exception_ptr(APNSGatewayError(Case::expired)));
}

Task<void> KeyExchangeChannel::closeTransport(std::shared_ptr<KeyExchangeConnection> connection, bool connected,
                                              std::shared_ptr<Clock> clock) {
    if (connected) {
        // The peer may still be reading the last message; a cancelled wait closes at once.
        try {
            co_await sleepFor(*clock, connectedCloseDelay);
        } catch (const CancellationError&) {}
    }
    co_await connection->close();
}

void KeyExchangeChannel::close(std::exception_ptr error) {
    if (closed_) return;
    closed_ = true;
    expiry_.cancel();
    expiry_ = {};
    connection_->setObserver({});
    if (!error) error = cancelled();
    answers_->finish(error);
    ready_->finish(error);
    messages_->finish(error);
    spawn(closeTransport(connection_, connected_, services_.clock));
}

void KeyExchangeChannel::transportEvent(const transport::TransportEvent& event) {
    using Kind = transport::TransportEvent::Kind;
    if (closed_) return;
    switch (event.kind) {
        case Kind::connected:
            if (connected_) return;
            connected_ = true;
            ready_->yield(true);
            return;
        case Kind::message: {
            if (received_ >= maximumMessages) {
                close(std::make_exception_ptr(APNSGatewayError(Case::invalidResponse)));
                return;
            }
            std::string text;
            try {
                text = inbound_.open(event.text);
            } catch (...) {
                close(std::current_exception());
                return;
            }
            messages_->yield(std::move(text));
            ++received_;
            return;
        }
        case Kind::failed:
        case Kind::disconnected:
            close(std::make_exception_ptr(APNSGatewayError(Case::invalidResponse)));
            return;
        default:
            return;
    }
}

Task<void> KeyExchangeChannel::send(std::string text) {
    struct Sender {
        static Task<void> run(std::weak_ptr<KeyExchangeChannel> weak, std::string text) {
            co_await checkCancellation();
            auto channel = weak.lock();
            if (!channel || channel->closed_ || channel->expired()) throw APNSGatewayError(Case::expired);
            std::string sealed = channel->outbound_.seal(text);
            auto connection = channel->connection_;
            channel.reset();
            auto sending = connection->sendExchange(std::move(sealed));
            co_await std::move(sending);
        }
    };
    return Sender::run(weak_from_this(), std::move(text));
}

namespace {

template <typename T>
Task<T> awaitStream(std::shared_ptr<ExchangeStream<T>> stream) {
    auto next = ExchangeStream<T>::next(std::move(stream));
    co_return co_await std::move(next);
}

Task<std::string> checkedNextMessage(std::shared_ptr<ExchangeStream<std::string>> messages) {
    co_await checkCancellation();
    auto next = ExchangeStream<std::string>::next(std::move(messages));
    co_return co_await std::move(next);
}

Task<void> readyOrThrow(std::shared_ptr<ExchangeStream<bool>> ready) {
    auto next = ExchangeStream<bool>::next(std::move(ready));
    const bool up = co_await std::move(next);
    if (!up) throw CancellationError();
}

}  // namespace

Task<std::string> KeyExchangeChannel::nextMessage() { return checkedNextMessage(messages_); }
Task<std::string> KeyExchangeChannel::nextAnswer() { return awaitStream(answers_); }
Task<void> KeyExchangeChannel::waitUntilReady() { return readyOrThrow(ready_); }

bool KeyExchangeChannel::deliverAnswer(const KeyExchangeNotice& notice) {
    if (closed_ || acceptedAnswer_ || expired()) return false;
    if (notice.id != invite_.id || notice.attempt != attempt_) return false;
    if (notice.proof.op != opChannelAnswer || notice.proof.ticket != invite_.ticket.signature ||
        notice.mode != invite_.mode || notice.proof.reply != replySignature_)
        return false;
    if (!notice.frame) return false;
    KeyExchangeDescription answer;
    try {
        const Bytes ownerKeys = pairing::parsePublicKeyText(invite_.ownerCode);
        const platform::crypto::Ed25519PublicKey owner(
            Bytes(ownerKeys.begin(), ownerKeys.begin() + platform::crypto::Ed25519PublicKey::size));
        Gateway::verifySignature(notice.envelope.body, notice.envelope.signature, SigningPurpose::exchangeMac, owner);
        answer = openDescription(*notice.frame);
    } catch (...) {
        return false;
    }
    if (answer.reply) return false;

    acceptedAnswer_ = true;
    ProtocolVersion version = 0;
    try {
        version = VEXAProtocolVersion::verifyNegotiated(answer.protocolVersion, localVersions, localVersions);
    } catch (...) {
        close(std::current_exception());
        return true;
    }
    if (version != invite_.negotiatedProtocolVersion) {
        close(std::make_exception_ptr(
            VEXAProtocolVersion::Failure(VEXAProtocolVersion::Failure::Case::invalidNegotiation)));
        return true;
    }
    answers_->yield(std::move(answer.sdp));
    return true;
}

namespace {

KeyExchangeCipher bootstrapCipher(const KeyExchangeInvite& invite, const Uuid& attempt, bool sealedByHost) {
    return KeyExchangeCipher(invite.seed, invite.ticket.signature, attempt,
                             sealedByHost ? CipherRole::bootstrapHost : CipherRole::bootstrapInitiator);
}

}  // namespace

std::string KeyExchangeChannel::sealDescription(std::string_view sdp, const std::optional<Envelope>& reply,
                                                std::optional<ProtocolVersion> protocolVersion) const {
    KeyExchangeDescription description{std::string(sdp), reply, std::nullopt, protocolVersion};
    if (!host_) description.supportedProtocolVersions = localVersions;
    const std::string json = Gateway::canonicalJSON(description.toJson());
    const Bytes jsonBytes = bytesOf(json);
    Bytes payload;
    if (auto compressed = protocol::compressSignal(jsonBytes)) {
        payload.push_back(0x01);
        payload.insert(payload.end(), compressed->begin(), compressed->end());
    } else {
        payload.push_back(0x00);
        payload.insert(payload.end(), jsonBytes.begin(), jsonBytes.end());
    }
    auto cipher = bootstrapCipher(invite_, attempt_, host_);
    return cipher.seal(Gateway::base64URL(payload));
}

KeyExchangeDescription KeyExchangeChannel::openDescription(std::string_view frame) const {
    auto cipher = bootstrapCipher(invite_, attempt_, !host_);
    const Bytes payload = Gateway::decodeBase64URL(cipher.open(frame));
    if (payload.empty()) throw APNSGatewayError(Case::invalidResponse);
    Bytes json;
    if (payload[0] == 0x01) {
        auto inflated = protocol::decompressSignal(payload.data() + 1, payload.size() - 1,
                                                   std::int64_t(maximumInflatedDescriptionBytes));
        if (!inflated) throw APNSGatewayError(Case::invalidResponse);
        json = std::move(*inflated);
    } else if (payload[0] == 0x00) {
        json.assign(payload.begin() + 1, payload.end());
    } else {
        throw APNSGatewayError(Case::invalidResponse);
    }
    return KeyExchangeDescription::fromJson(fields::parseJSONBytes(json));
}

Task<std::shared_ptr<KeyExchangeChannel>> KeyExchangeChannel::start(
    KeyExchangeInvite invite, std::optional<std::string> stunURL,
    std::optional<KeyExchangeBridge::PushRegistration> registration, std::shared_ptr<KeyExchangeConnection> connection,
    KeyExchangeServices services) {
    if (!invite.supportsDirectChannel) throw APNSGatewayError(Case::invalidQR);
    if (!registration && services.localPushRegistration) registration = services.localPushRegistration();
    if (!registration) throw APNSGatewayError(Case::invalidToken);
    const Uuid attempt = Uuid::random();
    const Envelope grant = KeyExchangeBridge::makeReturnGrant(invite, attempt, *registration);

    // The channel belongs to this call until it returns it; the table only points at it.
    auto channel = make(std::move(invite), attempt, false, grant.signature, std::move(connection), services);
    addPendingKeyExchangeChannel(attempt, channel);
    try {
        auto describing = channel->connection_->createKeyExchangeDescription(std::nullopt, stunURL);
        auto offer = co_await std::move(describing);
        const std::string frame = channel->sealDescription(offer, grant, std::nullopt);
        auto request = KeyExchangeBridge::registrationPushRequest(services.gatewaySettings(), channel->invite_, attempt,
                                                                  opChannelOffer, nullptr, frame, std::nullopt,
                                                                  services.clock->now());
        co_await checkCancellation();
        auto posting = services.post(std::move(request));
        co_await std::move(posting);
        auto answer = co_await channel->nextAnswer();
        co_await checkCancellation();
        auto accepting = channel->connection_->acceptAnswer(std::move(answer));
        co_await std::move(accepting);
        co_await channel->waitUntilReady();
    } catch (...) {
        const auto error = std::current_exception();
        channel->close(cancelled());
        removePendingKeyExchangeChannel(attempt);
        std::rethrow_exception(error);
    }
    removePendingKeyExchangeChannel(attempt);
    co_return channel;
}

Task<std::shared_ptr<KeyExchangeChannel>> KeyExchangeChannel::accept(KeyExchangeInvite invite, KeyExchangeNotice notice,
                                                                     std::shared_ptr<pairing::PairingIdentity> identity,
                                                                     std::optional<std::string> stunURL,
                                                                     std::shared_ptr<KeyExchangeConnection> connection,
                                                                     KeyExchangeServices services) {
    if (!invite.supportsDirectChannel || !invite.acceptsNotice(notice, services.clock->now()) || !notice.frame)
        throw APNSGatewayError(Case::invalidQR);

    auto channel = make(std::move(invite), notice.attempt, true, std::nullopt, std::move(connection), services);
    try {
        const KeyExchangeDescription offer = channel->openDescription(*notice.frame);
        if (!offer.reply) throw APNSGatewayError(Case::invalidResponse);
        KeyExchangeBridge::verifyReturnGrant(offer.reply->body, offer.reply->signature, channel->invite_,
                                             channel->attempt_);
        const ProtocolVersion version = VEXAProtocolVersion::negotiate(offer.supportedProtocolVersions, localVersions);
        auto describing = channel->connection_->createKeyExchangeDescription(offer.sdp, stunURL);
        auto answer = co_await std::move(describing);
        const std::string frame = channel->sealDescription(answer, std::nullopt, version);
        auto request = KeyExchangeBridge::registrationPushRequest(services.gatewaySettings(), channel->invite_,
                                                                  channel->attempt_, opChannelAnswer, identity.get(),
                                                                  frame, offer.reply, services.clock->now());
        co_await checkCancellation();
        auto posting = services.post(std::move(request));
        co_await std::move(posting);
        co_await channel->waitUntilReady();
    } catch (...) {
        const auto error = std::current_exception();
        channel->close(cancelled());
        std::rethrow_exception(error);
    }
    co_return channel;
}

}  // namespace vexa::keyexchange
