// The session model's side of a pairing registration: the invite this Mac shows, the channel opener
// and push sender it uses, the comparison of a typed-code registration, the user's confirmation, and
// the enrolment reply that a push delivers.
#include <chrono>

#include "base/debug_log.h"
#include "base/display_name.h"
#include "base/lock_or_cancel.h"
#include "keyexchange/channel.h"
#include "keyexchange/comparison.h"
#include "keyexchange/enrollment.h"
#include "pairing/text.h"
#include "protocol/text_rules.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "signaling/post.h"

namespace vexa::session {

using keyexchange::KeyExchangeInvite;
using keyexchange::KeyExchangeMode;
using keyexchange::KeyRegistrationMethod;
using keyexchange::RegistrationFingerprintCheck;
using pairing::APNSGatewayError;
using GatewayCase = APNSGatewayError::Case;
namespace Gateway = signaling::APNSGateway;

// --- the reply stream ---------------------------------------------------------------------------------

bool EnrollmentReplyStream::yield(EnrolledRoute value) {
    // A value offered after the end is refused. The false result is what makes
    // receiveEnrollmentReply report a second push as not taken.
    if (finished_) return false;
    // The buffer holds one value, so a later yield replaces one that has not been read: after A
    // and then B, the reader gets B.
    buffered_ = std::move(value);
    wake();
    return true;
}

// The first end wins: a later call changes nothing, even if it brings an error. A null error is a
// plain end, which next() returns as nullopt. A value still in the buffer is kept and is delivered
// before the end.
void EnrollmentReplyStream::finish(std::exception_ptr error) {
    if (finished_) return;
    finished_ = true;
    error_ = error;
    wake();
}

// The resolver is moved out and the slot emptied before resolving, so a reader that runs again at
// once and suspends anew does not have its new resolver wiped.
void EnrollmentReplyStream::wake() {
    if (!waiter_) return;
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    waiter.resolve(std::monostate{});
}

// Static, with the stream held by shared_ptr, so the suspended coroutine keeps the stream alive by
// itself. A wake carries no value, which is why the loop looks at the buffer and the end again
// each time.
Task<std::optional<EnrolledRoute>> EnrollmentReplyStream::next(std::shared_ptr<EnrollmentReplyStream> stream) {
    for (;;) {
        // The buffer is looked at before the end. After yield() and finish(), one call returns the
        // value and the next one reports the end.
        if (stream->buffered_) {
            auto value = std::move(*stream->buffered_);
            stream->buffered_.reset();
            co_return value;
        }
        if (stream->finished_) {
            // The stored error is not cleared, so each further call on a failed stream throws it
            // again.
            if (stream->error_) std::rethrow_exception(stream->error_);
            co_return std::nullopt;
        }
        // There is one slot for a waiter, so a stream serves one reader at a time.
        auto wait = [stream](Resolver<std::monostate> resolver) { stream->waiter_ = resolver; };
        co_await suspendWith<std::monostate>(std::move(wait));
    }
}

// --- hooks --------------------------------------------------------------------------------------------

void RegistrationExchange::installHooks(SendRegistrationPush send, OpenRegistration open) {
    // An empty hook falls back to posting through the model's gateway. The lambda captures the
    // gateway taken here and not the model.
    state_.sendRegistrationPush =
        send ? std::move(send) : SendRegistrationPush([gateway = model_.gateway()](signaling::PreparedRequest request) {
            return Gateway::postThrough(gateway, std::move(request));
        });
    // An empty opener is stored as it is; opener() replaces it with the default on first use. The
    // default needs weak_from_this(), which gives an empty pointer until a shared_ptr owns the
    // model.
    state_.openRegistration = std::move(open);
}

// There are three outcomes: nullopt when the model is gone or STUN is off, the checked address, or
// SettingsError when STUN is on and the address is unusable. With STUN off the address text is not
// looked at, so a bad one does no harm.
std::optional<std::string> RegistrationExchange::stunAddress(const std::weak_ptr<SessionModel>& weak) {
    auto self = weak.lock();
    if (!self || !self->usesSTUN()) return std::nullopt;
    auto address = protocol::checkedSTUNURL(self->stunAddress());
    if (!address) throw SettingsError();
    return address;
}

namespace {

// The key-exchange channel as a registration sees it.
class KeyExchangeRegistration final : public RegistrationChannel {
public:
    // Shares ownership of the channel, so the channel lives at least as long as this wrapper.
    // Calls are passed on unchanged.
    explicit KeyExchangeRegistration(std::shared_ptr<keyexchange::KeyExchangeChannel> channel)
        : channel_(std::move(channel)) {}
    Uuid attempt() const override { return channel_->attempt(); }
    Task<void> send(std::string text) override { return channel_->send(std::move(text)); }
    Task<std::string> nextMessage() override { return channel_->nextMessage(); }
    void close(std::exception_ptr error) override { channel_->close(error); }

private:
    std::shared_ptr<keyexchange::KeyExchangeChannel> channel_;
};

// Without a notice this side starts the exchange; with one it accepts the exchange the notice
// describes. The identity is used on the accepting path alone.
Task<std::shared_ptr<RegistrationChannel>> openKeyExchange(std::weak_ptr<SessionModel> weak, KeyExchangeInvite invite,
                                                           std::optional<keyexchange::KeyExchangeNotice> notice,
                                                           std::shared_ptr<pairing::PairingIdentity> identity) {
    // The address is checked before any channel is started, so an unusable setting ends the task
    // with SettingsError first.
    const auto stun = RegistrationExchange::stunAddress(weak);
    // `auto` drops the reference, so this is a local copy of the services. The model is locked for
    // this one statement and is not held while the channel opens.
    auto services = lockOrCancel(weak)->registrationExchange().keyExchangeServices();
    std::shared_ptr<keyexchange::KeyExchangeChannel> channel;
    if (!notice)
        channel = co_await keyexchange::KeyExchangeChannel::start(std::move(invite), stun, std::nullopt, nullptr,
                                                                  std::move(services));
    else
        channel = co_await keyexchange::KeyExchangeChannel::accept(
            std::move(invite), std::move(*notice), std::move(identity), stun, nullptr, std::move(services));
    co_return std::make_shared<KeyExchangeRegistration>(std::move(channel));
}

}  // namespace

// The opener is kept in the model's own registration state. A strong pointer captured here would
// make the model keep itself alive.
OpenRegistration RegistrationExchange::defaultOpener(std::weak_ptr<SessionModel> weak) {
    return [weak](KeyExchangeInvite invite, std::optional<keyexchange::KeyExchangeNotice> notice,
                  std::shared_ptr<pairing::PairingIdentity> identity) {
        return openKeyExchange(weak, std::move(invite), std::move(notice), std::move(identity));
    };
}

// Built from the model's gateway on first use and then reused, so later exchanges of this model
// share one set of services.
keyexchange::KeyExchangeServices& RegistrationExchange::keyExchangeServices() {
    if (!state_.keyExchange) state_.keyExchange = keyexchange::KeyExchangeServices::standard(model_.gateway());
    return *state_.keyExchange;
}

OpenRegistration& RegistrationExchange::opener() {
    if (!state_.openRegistration) state_.openRegistration = defaultOpener(model_.weak_from_this());
    return state_.openRegistration;
}

// --- the invite ---------------------------------------------------------------------------------------

KeyExchangeInvite RegistrationExchange::makeInvite(KeyExchangeMode mode, std::optional<std::string> guestCode,
                                                   KeyRegistrationMethod method, bool offersPushEnrollment) {
    const auto& identity = model_.identity;
    // An invite can come only from a model in the Mac role that has an identity, is no guest
    // terminal and has no outgoing peer. Any other state gives unpaired, before the push
    // registration is looked at.
    if (model_.role != Role::mac || model_.isGuestTerminal || model_.outgoingPeerFingerprint || !identity)
        throw APNSGatewayError(GatewayCase::unpaired);
    if (!model_.pushExchange().registration()) throw APNSGatewayError(GatewayCase::invalidToken);
    // A copy, so the token and environment that are validated here are the same ones that go into
    // the ticket.
    const PushRegistration local = *model_.pushExchange().registration();
    const auto& settings = model_.gateway()->settings();
    std::string base;
    // The environment of the push registration picks the gateway address. A third value, such as
    // "staging", has no address and is refused as invalidToken.
    if (local.environment == "sandbox") base = settings.development;
    else if (local.environment == "production") base = settings.production;
    else throw APNSGatewayError(GatewayCase::invalidToken);
    Gateway::validateRegistration(local.token, local.environment);
    const std::string gateway = Gateway::normalizedGatewayURL(base);
    const std::string ownTopic = Gateway::pushTopic(signaling::Role::mac);
    // The Mac's own topic must map back to the Mac role in this environment, or the invite is
    // refused before anything is signed.
    if (Gateway::grantTarget(ownTopic, local.environment, std::nullopt) != signaling::Role::mac)
        throw APNSGatewayError(GatewayCase::invalidQR);
    // A guest code must be present exactly when the mode is guest: a code on a registration and a
    // guest exchange without one are both refused.
    if (guestCode.has_value() != (mode == KeyExchangeMode::guest)) throw APNSGatewayError(GatewayCase::invalidQR);

    // A new key for each invite. Its public half goes into the signed ticket as the inviter and
    // its raw private key into the record as the seed, so the invite text itself carries key
    // material.
    const auto inviteKey = platform::crypto::Ed25519PrivateKey::generate();
    // One reading of the clock serves both the expiry and the parse at the end, so the two cannot
    // disagree.
    const Date now = model_.clock()->now();
    const std::string ownerCode = identity->publicKeyText();
    // Push enrolment needs all three: the caller offers it, the mode is registration and the
    // method is QR. Typed-code and guest invites use the channel transport even when the caller
    // passes true.
    const bool pushEnrollment =
        offersPushEnrollment && mode == KeyExchangeMode::registration && method == KeyRegistrationMethod::qr;

    keyexchange::ExchangeTicket ticket;
    ticket.owner = Gateway::base64URL(identity->signing().publicKey().raw());
    ticket.id = pairing::lowercaseUuid(Uuid::random());
    ticket.mode = std::string(keyexchange::modeText(mode));
    ticket.topic = std::string(Gateway::macBaseTopic);
    ticket.token = local.token;
    ticket.environment = local.environment;
    // The time is cut to whole seconds before the lifetime is added. With a lifetime of 300, a
    // clock at 1800000000.750 gives 1800000300.
    ticket.expires =
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() + keyexchange::ticketLifetime;
    ticket.inviter = Gateway::base64URL(inviteKey.publicKey().raw());
    // The context is derived from the gateway, owner, guest code, mode and method. It must be
    // computed here, before guestCode is moved into the record below.
    ticket.context = keyexchange::exchangeIdentifier(gateway, ownerCode, guestCode, mode, method);
    ticket.transport = std::string(pushEnrollment ? keyexchange::transportPushV1 : keyexchange::transportChannelV1);
    ticket.macAlerts = true;
    ticket.supportedProtocolVersions = protocol::ProtocolVersionList{1};
    // The delivery topic is set only when this Mac's topic is the base topic plus ".dev";
    // otherwise the ticket leaves it unset.
    if (ownTopic == std::string(Gateway::macBaseTopic) + ".dev") ticket.deliveryTopic = ownTopic;

    signaling::Envelope envelope;
    envelope.body = Gateway::base64URL(bytesOf(Gateway::canonicalJSON(ticket.toJson())));
    // The signature is made with the Mac's identity key, not the invite key, and covers the
    // encoded body text under the ticket purpose. Changing the body after this point would
    // invalidate it.
    envelope.signature = Gateway::base64URL(
        identity->signing().sign(Gateway::signingMessage(envelope.body, signaling::SigningPurpose::exchangeTicket)));

    keyexchange::KeyExchangeBridge::QR record;
    record.ownerCode = ownerCode;
    record.gateway = gateway;
    record.guestCode = std::move(guestCode);
    record.seed = Gateway::base64URL(inviteKey.raw());
    record.ticket = envelope;
    const std::string text = keyexchange::KeyExchangeBridge::payloadText(record, mode, method);
    // The finished text is read back with the parser that a joining device uses, so the caller
    // gets the invite as the text states it and not as it was put together here.
    return KeyExchangeInvite::parse(text, mode, method, now, settings);
}

// --- the comparison of a typed-code registration -----------------------------------------------------

namespace {

// Each side sends this word once it has verified the other's signature. The receiver compares it
// for exact equality, so both sides must use the same text.
constexpr std::string_view confirmationSeen = "register.confirmation.seen";

}  // namespace

// Settled once; every waiter sees the same end.
struct RegistrationExchange::Milestone {
    // Set for success and failure alike; `error` tells them apart.
    bool reached = false;
    std::exception_ptr error;
    std::vector<Resolver<std::monostate>> waiters;

    // Later calls are ignored, so a failure after success does not undo the success. The list is
    // moved out first, so a woken waiter cannot disturb the loop.
    void settle(std::exception_ptr failure) {
        if (reached) return;
        reached = true;
        error = failure;
        auto woken = std::move(waiters);
        waiters.clear();
        for (auto& w : woken) w.resolve(std::monostate{});
    }
    // Holds the milestone by shared_ptr while suspended. If it is already settled, the call
    // returns or throws without waiting.
    static Task<void> wait(std::shared_ptr<Milestone> milestone) {
        if (!milestone->reached) {
            auto start = [milestone](Resolver<std::monostate> r) { milestone->waiters.push_back(r); };
            co_await suspendWith<std::monostate>(std::move(start));
        }
        if (milestone->error) std::rethrow_exception(milestone->error);
    }
};

// Runs beside confirm() and reads the peer's two messages in order: its signature, then the
// confirmation word. A failure settles both milestones and also rejects a pending user approval,
// so confirm() does not go on waiting for a user when the peer has already failed.
Task<void> RegistrationExchange::readPeerConfirmation(std::weak_ptr<SessionModel> weak,
                                                      std::shared_ptr<RegistrationChannel> channel,
                                                      RegistrationFingerprintCheck check, std::string peerKey,
                                                      Uuid generation, std::shared_ptr<Milestone> verified,
                                                      std::shared_ptr<Milestone> seen) {
    std::exception_ptr failure;
    try {
        const std::string signature = co_await channel->nextMessage();
        if (signature.size() != keyexchange::signatureTextLength) throw APNSGatewayError(GatewayCase::invalidResponse);
        // Gateway errors pass through as they are; any other exception from the check becomes
        // invalidResponse.
        try {
            check.verify(signature, peerKey);
        } catch (const APNSGatewayError&) {
            throw;
        } catch (...) {
            throw APNSGatewayError(GatewayCase::invalidResponse);
        }
        // Settled before the word is awaited, because confirm() sends its own word only after this
        // milestone. If both sides waited for the word first, neither would send it.
        verified->settle(nullptr);
        const std::string word = co_await channel->nextMessage();
        if (word != confirmationSeen) throw APNSGatewayError(GatewayCase::invalidResponse);
        seen->settle(nullptr);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Settling again has no effect: after a good signature and a wrong word, `verified` stays a
    // success and only `seen` fails.
    verified->settle(failure);
    seen->settle(failure);
    auto self = weak.lock();
    if (!self) co_return;
    auto& s = stateOf(*self);
    // A cancel renews the generation, so a late failure of an older registration does not reject
    // the approval of a newer one.
    if (s.registrationGeneration == generation && s.registrationApproval) {
        auto approval = std::move(*s.registrationApproval);
        s.registrationApproval.reset();
        approval.reject(failure);
    }
}

// Both devices run this. It shows the check, waits for the user's approval, sends its signature,
// waits for the peer's, sends the confirmation word and waits for the peer's word. Nothing is sent
// before the approval.
Task<void> RegistrationExchange::confirm(std::weak_ptr<SessionModel> weak, std::shared_ptr<RegistrationChannel> channel,
                                         KeyExchangeInvite invite, std::string requesterKeyText,
                                         std::shared_ptr<pairing::PairingIdentity> identity,
                                         std::optional<std::string> peerName) {
    co_await checkCancellation();
    auto check = RegistrationFingerprintCheck::create(invite, channel->attempt(), requesterKeyText);
    check.peerName = peerName ? sanitizedDisplayName(*peerName) : std::nullopt;
    const std::string ownKey = identity->publicKeyText();
    // The peer is whichever side this device is not: the requester gets the owner's key from the
    // invite, and the owner gets the requester's key.
    const std::string peerKey = ownKey == requesterKeyText ? invite.ownerCode : requesterKeyText;
    Uuid generation;
    {
        auto self = weak.lock();
        if (!self) throw CancellationError();
        // Remembered so that the cleanup below touches the state only if it still belongs to this
        // registration. The block ends the strong reference before the long waits.
        generation = stateOf(*self).registrationGeneration;
    }
    auto verified = std::make_shared<Milestone>();
    auto seen = std::make_shared<Milestone>();
    // Reading starts before the user is asked, so a bad signature can end the comparison while the
    // code is still on screen.
    ScopedTask peer = spawn(readPeerConfirmation(weak, channel, check, peerKey, generation, verified, seen));

    std::exception_ptr failure;
    try {
        auto awaitUser = [weak, check, verified](Resolver<void> approval) {
            auto self = weak.lock();
            if (!self) {
                approval.reject(std::make_exception_ptr(CancellationError()));
                return;
            }
            // The peer's signature may already have failed: then there is nothing to approve.
            if (verified->reached && verified->error) {
                approval.reject(verified->error);
                return;
            }
            // The approval is stored before the check is published, so a confirmation made in
            // response to the check finds an approval to resolve.
            stateOf(*self).registrationApproval = approval;
            stateOf(*self).registrationFingerprintCheck.set(check);
        };
        co_await suspendWith<void>(std::move(awaitUser));
        // A cancel may arrive between the approval and this point; it must stop the signature from
        // being made and sent.
        co_await checkCancellation();
        const std::string signature = check.confirmationSignature(identity->signing());
        co_await channel->send(signature);
        // The word tells the peer that its signature was verified here, so it must not be sent
        // before this wait ends.
        co_await Milestone::wait(verified);
        const std::string word(confirmationSeen);
        co_await channel->send(word);
        co_await Milestone::wait(seen);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and on failure, because the catch above keeps the error: the reader is
    // stopped and the check withdrawn before the error goes on.
    peer.cancel();
    if (auto self = weak.lock(); self && stateOf(*self).registrationGeneration == generation)
        stateOf(*self).registrationFingerprintCheck.set(std::nullopt);
    if (failure) std::rethrow_exception(failure);
}

// Takes effect only for the check now shown and while an approval is pending. An older id, or a
// second call for the same id, does nothing.
void RegistrationExchange::confirmFingerprint(const Uuid& id) {
    const auto& current = state_.registrationFingerprintCheck.get();
    if (!current || current->id != id) return;
    if (!state_.registrationApproval) return;
    auto approved = *current;
    approved.approved = true;
    state_.registrationFingerprintCheck.set(approved);
    // The slot is emptied before the resolver is used, so one approval is resolved once. confirm()
    // then goes on to sign.
    auto approval = std::move(*state_.registrationApproval);
    state_.registrationApproval.reset();
    approval.resolve();
}

// --- the enrolment reply -------------------------------------------------------------------------------

Task<bool> RegistrationExchange::receiveEnrollmentReply(std::weak_ptr<SessionModel> weak, signaling::Json payload) {
    // The result says whether the push was taken. False leaves the pending enrolment waiting; true
    // means that its stream has been ended, with a reply or with an error.
    auto self = weak.lock();
    if (!self || !self->registrationExchange().pushRouteIsOn()) co_return false;
    if (!stateOf(*self).pendingPushEnrollment || !self->identity || !payload.is_object()) co_return false;
    // A missing key and a value that is not a string both give nullopt, so a number under a key
    // counts as absent.
    auto text = [&payload](const char* key) -> std::optional<std::string> {
        const auto it = payload.find(key);
        if (it == payload.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto& pending = *stateOf(*self).pendingPushEnrollment;
    if (text("kind") != "enrollment-reply") co_return false;
    const auto session = text("session");
    const auto attempt = session ? Uuid::parse(*session) : std::nullopt;
    if (!attempt || *attempt != pending.attempt) co_return false;
    const auto sealed = text("s");
    if (!sealed) co_return false;

    std::string opened;
    try {
        // The label is made from the pending attempt and the flag true. Text sealed under the
        // label made with false does not open here.
        opened = self->identity->openSealed(*sealed, pending.invite.registrationPushLabel(pending.attempt, true));
    } catch (...) {
        co_return false;
    }
    // Token and environment come from the pending enrolment, not from the model's current
    // registration, which may have changed since. The topic follows the model's role.
    const keyexchange::KeyExchangeBridge::PushRegistration local{
        pending.local.token, pending.local.environment,
        Gateway::pushTopic(self->role == Role::mac ? signaling::Role::mac : signaling::Role::phone)};
    std::optional<keyexchange::APNSGateway::AcceptedReply> accepted;
    try {
        accepted = keyexchange::APNSGateway::acceptEnrollmentReply(opened, *self->identity, pending.invite,
                                                                   pending.attempt, local);
    } catch (const protocol::VEXAProtocolVersion::Failure&) {
        // A protocol version failure is final: the waiting enrolment gets the error and the push
        // counts as taken. Other failures below leave the enrolment waiting, so a reply that does
        // not pass its checks cannot end it.
        pending.reply->finish(std::current_exception());
        co_return true;
    } catch (...) {
        co_return false;
    }
    // Refused when the stream has already ended, so a repeated reply is not taken twice.
    if (!pending.reply->yield(EnrolledRoute{accepted->route, accepted->name})) co_return false;
    DebugLogStore::log("push.enrollment.reply.verified");
    // Ending the stream straight after the value loses nothing, since next() hands out the buffer
    // before it reports the end.
    pending.reply->finish();
    co_return true;
}

}  // namespace vexa::session
