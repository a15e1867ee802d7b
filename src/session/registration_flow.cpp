// A pairing registration from start to stored peer: the owner shows an invite and waits; the joining
// device reads it and runs; each side sends its enrolment over push or over the registration channel,
// and both store the other. Every deferred step checks that its registration is still the current one
// (`generation`), so an abandoned registration never writes into its successor.
#include <chrono>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/settled.h"
#include "base/strings.h"
#include "keyexchange/enrollment.h"
#include "keyexchange/push_request.h"
#include "notifications/terminal_person.h"
#include "pairing/text.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"

namespace vexa::session {

using keyexchange::KeyExchangeInvite;
using keyexchange::KeyExchangeMode;
using keyexchange::KeyExchangeNotice;
using keyexchange::KeyRegistrationMethod;
using pairing::APNSGatewayError;
using GatewayCase = APNSGatewayError::Case;
namespace Gateway = signaling::APNSGateway;

namespace {

constexpr std::string_view guestPayloadPrefix = "VEXA-GUEST1.";
constexpr std::string_view wordAccept = "register.accept";
constexpr std::string_view wordStored = "register.stored";
constexpr std::string_view wordDone = "register.done";

std::exception_ptr cancellation() { return std::make_exception_ptr(CancellationError()); }

signaling::Role signalingRole(Role role) { return role == Role::mac ? signaling::Role::mac : signaling::Role::phone; }

// The shared model or a cancellation: a registration whose model went away ends there.
std::shared_ptr<SessionModel> lockOrCancel(const std::weak_ptr<SessionModel>& weak) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    return self;
}

// The message a failed join shows: some errors read differently for a typed code.
std::string joinFailureText(std::exception_ptr error, const std::string& code, KeyRegistrationMethod method) {
    try {
        std::rethrow_exception(error);
    } catch (const APNSGatewayError& e) {
        const bool typed = method == KeyRegistrationMethod::code;
        if (e.httpStatus() == 0 && e.keychainStatus() == 0) {
            switch (e.which()) {
                case GatewayCase::invalidQR:
                    if (typed)
                        return localized(code.starts_with(guestPayloadPrefix) ? "guest.code.paste.hint"
                                                                              : "invitation.code.unreadable");
                    break;
                case GatewayCase::wrongDevice:
                    if (typed) return localized("pairing.code.from.self");
                    break;
                case GatewayCase::invalidURL:
                    return localized("invitation.gateway.refused");
                case GatewayCase::expired:
                    if (typed) return localized("invitation.code.destination.expired");
                    break;
                default:
                    break;
            }
        }
        return e.errorDescription();
    } catch (...) {
        return describeError(std::current_exception()).text;
    }
}

}  // namespace

// Where the run's job leaves its result for the run that awaits it.
struct RegistrationExchange::JobOutcome {
    std::optional<bool> result;
    std::optional<Resolver<bool>> waiter;
    void settle(bool value) {
        if (result) return;
        result = value;
        if (waiter) {
            auto w = std::move(*waiter);
            waiter.reset();
            w.resolve(value);
        }
    }
};

Task<void> RegistrationExchange::runJob(std::weak_ptr<SessionModel> weak, KeyExchangeInvite invite,
                                        std::shared_ptr<pairing::PairingIdentity> identity,
                                        std::optional<KeyExchangeNotice> notice, Uuid generation,
                                        std::shared_ptr<JobOutcome> outcome) {
    bool result = false;
    std::exception_ptr failure;
    std::shared_ptr<RegistrationChannel> channel;
    try {
        co_await checkCancellation();
        if (notice && notice->proof.op == "enroll" && notice->frame) {
            if (invite.method != KeyRegistrationMethod::qr) throw APNSGatewayError(GatewayCase::invalidQR);
            std::string frame = *notice->frame;
            auto role = answerPushEnrollment(weak, std::move(frame), *notice, invite, identity);
            co_await std::move(role);
        } else if (!notice && invite.method == KeyRegistrationMethod::qr && invite.supportsBilateralPush) {
            auto role = enrollThroughPush(weak, invite, identity);
            co_await std::move(role);
        } else {
            OpenRegistration open = lockOrCancel(weak)->registrationExchange().opener();
            auto opening = open(invite, notice, identity);
            channel = co_await std::move(opening);
            const bool cancelled = co_await isCancelled();
            if (cancelled) {
                // Nothing to close on the way out: this channel is closed here.
                auto opened = std::move(channel);
                channel.reset();
                opened->close(cancellation());
                throw CancellationError();
            }
            {
                auto self = lockOrCancel(weak);
                auto& s = stateOf(*self);
                if (s.registrationGeneration == generation) s.registrationChannel = channel;
            }
            if (!notice) {
                auto role = joinChannelRegistration(weak, channel, invite, identity);
                co_await std::move(role);
            } else {
                auto role = answerChannelRegistration(weak, channel, invite, identity);
                co_await std::move(role);
            }
        }
        result = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (channel) channel->close(cancellation());
    if (failure) {
        if (auto self = weak.lock(); self && stateOf(*self).registrationGeneration == generation)
            stateOf(*self).registrationError.set(describeError(failure).text);
    }
    outcome->settle(result);
}

// --- start, expiry, join ------------------------------------------------------------------------------

void RegistrationExchange::start(KeyRegistrationMethod method, bool allowsPushDelivery) {
    if (model_.role != Role::mac || !pushRouteIsOn() || !model_.acceptsNewExchange()) return;
    cancel();
    std::optional<KeyExchangeInvite> invite;
    try {
        invite = makeInvite(KeyExchangeMode::registration, std::nullopt, method, allowsPushDelivery);
    } catch (...) {
        state_.registrationError.set(describeError(std::current_exception()).text);
        return;
    }
    state_.registrationInvite = *invite;
    if (method == KeyRegistrationMethod::code) state_.registrationCode.set(invite->qr);
    else state_.pushPairingQR.set(invite->qr);
    scheduleExpiry(*invite);
}

Task<void> RegistrationExchange::runExpiry(std::weak_ptr<SessionModel> weak, std::shared_ptr<Clock> clock, Date expires,
                                           KeyRegistrationMethod method, Uuid generation) {
    const Duration left = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(expires - clock->now()));
    try {
        co_await sleepFor(*clock, left);
    } catch (const CancellationError&) {
        co_return;
    }
    auto self = weak.lock();
    if (!self || stateOf(*self).registrationGeneration != generation) co_return;
    self->registrationExchange().cancel();
    stateOf(*self).registrationError.set(
        localized(method == KeyRegistrationMethod::code ? "invitation.code.expired" : "pairing.qr.expired"));
}

void RegistrationExchange::scheduleExpiry(const KeyExchangeInvite& invite) {
    state_.registrationDeadline.set(invite.expires);
    const Uuid generation = state_.registrationGeneration;
    state_.registrationExpiry.cancel();
    state_.registrationExpiry =
        spawn(runExpiry(model_.weak_from_this(), model_.clock(), invite.expires, invite.method, generation));
}

Task<bool> RegistrationExchange::join(std::weak_ptr<SessionModel> weak, std::string code, KeyRegistrationMethod method,
                                      std::function<void(const Uuid&)> onGeneration) {
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::optional<KeyExchangeInvite> invite;
    {
        auto self = weak.lock();
        if (!self) co_return false;
        auto& m = *self;
        auto& ex = m.registrationExchange();
        if (!ex.pushRouteIsOn() || !m.acceptsNewExchange() || !m.identity) co_return false;
        ex.cancel();
        if (onGeneration) onGeneration(ex.state_.registrationGeneration);
        identity = m.identity;
        try {
            invite = KeyExchangeInvite::parse(code, KeyExchangeMode::registration, method, m.clock()->now(),
                                              m.gateway()->settings());
            if (invite->ownerCode == identity->publicKeyText()) throw APNSGatewayError(GatewayCase::wrongDevice);
            if (!invite->supportsBilateralPush && !invite->supportsDirectChannel)
                throw APNSGatewayError(GatewayCase::requiresReregistration);
            if (!m.pushExchange().registration()) throw APNSGatewayError(GatewayCase::invalidToken);
        } catch (...) {
            ex.state_.registrationError.set(joinFailureText(std::current_exception(), code, method));
            co_return false;
        }
        ex.scheduleExpiry(*invite);
    }
    auto running = run(weak, std::move(*invite), std::move(identity), std::nullopt);
    co_return co_await std::move(running);
}

Task<bool> RegistrationExchange::run(std::weak_ptr<SessionModel> weak, KeyExchangeInvite invite,
                                     std::shared_ptr<pairing::PairingIdentity> identity,
                                     std::optional<KeyExchangeNotice> notice) {
    Uuid generation;
    auto outcome = std::make_shared<JobOutcome>();
    {
        auto self = weak.lock();
        if (!self) co_return false;
        auto& s = stateOf(*self);
        generation = s.registrationGeneration;
        s.registrationBusy.set(true);
        s.joiningRegistration = !notice;
        self->cloudExchange().stopListening();
        s.registrationJob =
            spawn(runJob(weak, std::move(invite), std::move(identity), std::move(notice), generation, outcome));
    }
    bool result = false;
    try {
        auto wait = [outcome](Resolver<bool> resolver) {
            if (outcome->result) resolver.resolve(*outcome->result);
            else outcome->waiter = resolver;
        };
        result = co_await suspendWith<bool>(std::move(wait));
    } catch (const CancellationError&) {
        // Whoever awaited the run gave up: the job ends now, the registration on the next turn.
        if (auto self = weak.lock()) stateOf(*self).registrationJob.cancel();
        MainLoop::post([weak, generation] {
            auto self = weak.lock();
            if (self && stateOf(*self).registrationGeneration == generation) self->registrationExchange().cancel();
        });
        throw;
    }
    auto self = weak.lock();
    if (!self || stateOf(*self).registrationGeneration != generation) co_return false;
    auto& reg = stateOf(*self);
    reg.registrationExpiry.cancel();
    reg.registrationExpiry = {};
    reg.registrationDeadline.set(std::nullopt);
    reg.registrationJob = {};
    reg.registrationChannel.reset();
    reg.registrationBusy.set(false);
    reg.joiningRegistration = false;
    reg.registrationComplete.set(result);
    self->cloudExchange().refreshListening();
    co_return result;
}

// --- the four roles -------------------------------------------------------------------------------------

void RegistrationExchange::finishPendingEnrollment(const std::shared_ptr<EnrollmentReplyStream>& reply,
                                                   const std::optional<Uuid>& attempt) {
    if (reply) reply->finish();
    const auto& pending = state_.pendingPushEnrollment;
    const std::optional<Uuid> stored = pending ? std::optional<Uuid>(pending->attempt) : std::nullopt;
    if (stored == attempt) state_.pendingPushEnrollment.reset();
}

Task<void> RegistrationExchange::enrollThroughPush(std::weak_ptr<SessionModel> weak, KeyExchangeInvite invite,
                                                   std::shared_ptr<pairing::PairingIdentity> identity) {
    PushRegistration local;
    Uuid attempt = Uuid::random();
    auto stream = std::make_shared<EnrollmentReplyStream>();
    SendRegistrationPush send;
    {
        auto self = lockOrCancel(weak);
        if (!self->pushExchange().registration()) throw APNSGatewayError(GatewayCase::invalidToken);
        local = *self->pushExchange().registration();
        const std::string hello = keyexchange::APNSGateway::bilateralEnrollmentAnswer(
            *identity, invite, attempt, local.token, local.environment, Gateway::pushTopic(signalingRole(self->role)));
        const std::string sealed =
            identity->sealForKey(hello, invite.ownerCode, invite.registrationPushLabel(attempt, false));
        auto request = keyexchange::KeyExchangeBridge::registrationPushRequest(self->gateway()->settings(), invite,
                                                                               attempt, "enroll", nullptr, sealed,
                                                                               std::nullopt, self->clock()->now());
        stateOf(*self).pendingPushEnrollment = PendingPushEnrollment{invite, attempt, local, stream};
        send = stateOf(*self).sendRegistrationPush;
        DebugLogStore::log("push.enrollment.hello.submitting");
        self.reset();

        auto posting = send(std::move(request));
        const auto posted = co_await settled(std::move(posting));
        if (!posted) {
            if (auto again = weak.lock()) again->registrationExchange().finishPendingEnrollment(stream, attempt);
            std::rethrow_exception(posted.error);
        }
    }
    std::exception_ptr failure;
    try {
        DebugLogStore::log("push.enrollment.hello.accepted");
        auto next = EnrollmentReplyStream::next(stream);
        const std::optional<EnrolledRoute> reply = co_await std::move(next);
        if (!reply) throw CancellationError();
        co_await checkCancellation();
        auto self = lockOrCancel(weak);
        if (self->pushExchange().registration() != local) throw APNSGatewayError(GatewayCase::invalidToken);
        self->registrationExchange().storeEnrolledPeer(reply->route, invite.ownerCode, *identity, invite.expires,
                                                       reply->name);
        DebugLogStore::log("push.enrollment.peer.stored");
    } catch (...) {
        failure = std::current_exception();
    }
    if (auto self = weak.lock()) self->registrationExchange().finishPendingEnrollment(stream, attempt);
    else stream->finish();
    if (failure) std::rethrow_exception(failure);
}

Task<void> RegistrationExchange::answerPushEnrollment(std::weak_ptr<SessionModel> weak, std::string frame,
                                                      KeyExchangeNotice notice, KeyExchangeInvite invite,
                                                      std::shared_ptr<pairing::PairingIdentity> identity) {
    SendRegistrationPush send;
    signaling::PreparedRequest request;
    {
        auto self = lockOrCancel(weak);
        if (!invite.supportsBilateralPush || !self->pushExchange().registration())
            throw APNSGatewayError(GatewayCase::invalidToken);
        const PushRegistration local = *self->pushExchange().registration();
        const std::string hello = identity->openSealed(frame, invite.registrationPushLabel(notice.attempt, false));
        auto enrollment =
            keyexchange::APNSGateway::enroll(hello, *identity, invite, notice.attempt, local.token, local.environment);
        DebugLogStore::log("push.enrollment.hello.verified");
        const std::string sealed = identity->sealForKey(enrollment.replyText, enrollment.phoneKeyText,
                                                        invite.registrationPushLabel(notice.attempt, true));
        request = Gateway::replyRequest(self->gateway()->settings(), sealed, notice.attempt, invite.expires,
                                        enrollment.route, *identity, enrollment.phoneKeyText, self->clock()->now());
        auto& ex = self->registrationExchange();
        ex.storeEnrolledPeer(enrollment.route, enrollment.phoneKeyText, *identity, invite.expires, enrollment.name);
        ex.state_.lastEnrollmentReply =
            EnrollmentReplyRecord{invite, notice, enrollment.route.peerFingerprint, request};
        send = ex.state_.sendRegistrationPush;
    }
    DebugLogStore::log("push.enrollment.reply.submitting");
    auto posting = send(std::move(request));
    co_await std::move(posting);
    DebugLogStore::log("push.enrollment.reply.accepted");
}

namespace {

Task<void> expectWord(const std::shared_ptr<RegistrationChannel>& channel, std::string_view word) {
    auto next = channel->nextMessage();
    const std::string received = co_await std::move(next);
    if (received != word) throw APNSGatewayError(GatewayCase::invalidResponse);
}

Task<void> sendWord(const std::shared_ptr<RegistrationChannel>& channel, std::string_view word) {
    std::string text(word);
    auto sending = channel->send(std::move(text));
    co_await std::move(sending);
}

}  // namespace

Task<void> RegistrationExchange::answerChannelRegistration(std::weak_ptr<SessionModel> weak,
                                                           std::shared_ptr<RegistrationChannel> channel,
                                                           KeyExchangeInvite invite,
                                                           std::shared_ptr<pairing::PairingIdentity> identity) {
    auto first = channel->nextMessage();
    const std::string hello = co_await std::move(first);
    if (invite.method == KeyRegistrationMethod::code) {
        const auto read = keyexchange::APNSGateway::enrollmentHello(hello, *identity, invite, channel->attempt());
        std::string requesterKey = read.hello.phone;
        auto confirming = confirm(weak, channel, invite, std::move(requesterKey), identity, read.hello.name);
        co_await std::move(confirming);
    }
    keyexchange::APNSGateway::Enrollment enrollment;
    {
        auto self = lockOrCancel(weak);
        if (!self->pushExchange().registration()) throw APNSGatewayError(GatewayCase::invalidToken);
        const PushRegistration local = *self->pushExchange().registration();
        enrollment = keyexchange::APNSGateway::enroll(hello, *identity, invite, channel->attempt(), local.token,
                                                      local.environment);
    }
    std::string reply = enrollment.replyText;
    auto sending = channel->send(std::move(reply));
    co_await std::move(sending);
    auto accepted = expectWord(channel, wordAccept);
    co_await std::move(accepted);
    co_await checkCancellation();
    lockOrCancel(weak)->registrationExchange().storeEnrolledPeer(enrollment.route, enrollment.phoneKeyText, *identity,
                                                                 invite.expires, enrollment.name);
    auto stored = sendWord(channel, wordStored);
    co_await std::move(stored);
    auto done = expectWord(channel, wordDone);
    co_await std::move(done);
}

Task<void> RegistrationExchange::joinChannelRegistration(std::weak_ptr<SessionModel> weak,
                                                         std::shared_ptr<RegistrationChannel> channel,
                                                         KeyExchangeInvite invite,
                                                         std::shared_ptr<pairing::PairingIdentity> identity) {
    PushRegistration local;
    std::string hello;
    {
        auto self = lockOrCancel(weak);
        if (!self->pushExchange().registration()) throw APNSGatewayError(GatewayCase::invalidToken);
        local = *self->pushExchange().registration();
        hello = keyexchange::APNSGateway::bilateralEnrollmentAnswer(*identity, invite, channel->attempt(), local.token,
                                                                    local.environment,
                                                                    Gateway::pushTopic(signalingRole(self->role)));
    }
    auto sendingHello = channel->send(std::move(hello));
    co_await std::move(sendingHello);
    if (invite.method == KeyRegistrationMethod::code) {
        std::string ownKey = identity->publicKeyText();
        auto confirming = confirm(weak, channel, invite, std::move(ownKey), identity);
        co_await std::move(confirming);
    }
    auto next = channel->nextMessage();
    const std::string replyText = co_await std::move(next);
    const keyexchange::KeyExchangeBridge::PushRegistration registered{
        local.token, local.environment, Gateway::pushTopic(signalingRole(lockOrCancel(weak)->role))};
    const auto accepted =
        keyexchange::APNSGateway::acceptEnrollmentReply(replyText, *identity, invite, channel->attempt(), registered);
    auto accepting = sendWord(channel, wordAccept);
    co_await std::move(accepting);
    auto stored = expectWord(channel, wordStored);
    co_await std::move(stored);
    co_await checkCancellation();
    {
        auto self = lockOrCancel(weak);
        if (self->pushExchange().registration() != local) throw APNSGatewayError(GatewayCase::invalidToken);
        self->registrationExchange().storeEnrolledPeer(accepted.route, invite.ownerCode, *identity, invite.expires,
                                                       accepted.name);
    }
    auto done = sendWord(channel, wordDone);
    co_await std::move(done);
}

// --- storing the peer -------------------------------------------------------------------------------------

void RegistrationExchange::storeEnrolledPeer(const signaling::APNSRoute& route, const std::string& peerKeyText,
                                             pairing::PairingIdentity& identity, Date expires,
                                             const std::optional<std::string>& name) {
    // The route is filed under its fingerprint and the registry under the key's: they must be one device.
    if (pairing::keyFingerprint(pairing::parsePublicKeyText(peerKeyText)) != route.peerFingerprint)
        throw APNSGatewayError(GatewayCase::wrongDevice);
    if (!pushRouteIsOn()) throw CancellationError();
    if (expires <= model_.clock()->now()) throw APNSGatewayError(GatewayCase::expired);
    const auto direction = Gateway::grantDirection(route.grant.body);
    auto& routes = *model_.pushRouteStore();
    const auto previous = routes.route(route.peerFingerprint, direction);
    routes.save(route);
    try {
        identity.registerPeer(peerKeyText);
    } catch (...) {
        // The undo's own failure is what the caller must hear of: the store is then out of step.
        if (previous) routes.save(*previous);
        else routes.removeRoute(route.peerFingerprint, direction);
        throw;
    }
    const auto peer = identity.currentPeer();
    auto& m = model_;
    exchangeState_.peerFingerprint.set(peer ? std::optional<std::string>(peer->fingerprint) : std::nullopt);
    m.reloadTerminalPeople();
    if (name)
        m.cloudPreferences()->set(SessionModel::keyPrefix(m.role) + ".deviceName." + route.peerFingerprint, *name);
    if (direction == signaling::RouteDirection::incoming) m.refreshListedTerminalDevices({route.peerFingerprint});
    if (name && m.identity && m.registeredFingerprints().contains(route.peerFingerprint)) {
        if (const auto cleaned = notifications::TerminalPerson::cleanName(*name))
            m.renameTerminalDevice(route.peerFingerprint, *cleaned);
    }
    exchangeState_.error.set(std::nullopt);
}

// --- the key-exchange push handler ------------------------------------------------------------------------

Task<void> RegistrationExchange::handleEnrollmentPush(std::weak_ptr<SessionModel> weak, KeyExchangeNotice notice) {
    auto self = weak.lock();
    if (!self || !self->registrationExchange().pushRouteIsOn() || !self->pushExchange().registration()) co_return;
    auto& reg = stateOf(*self);
    const Date now = self->clock()->now();
    if (reg.lastEnrollmentReply && !reg.registrationBusy.get() && notice.proof.op == "enroll" && notice.frame &&
        notice.frame == reg.lastEnrollmentReply->notice.frame &&
        notice.attempt == reg.lastEnrollmentReply->notice.attempt &&
        reg.lastEnrollmentReply->invite.acceptsNotice(notice, now) &&
        self->registeredFingerprints().contains(reg.lastEnrollmentReply->peer)) {
        const Uuid generation = reg.registrationGeneration;
        reg.registrationBusy.set(true);
        auto request = reg.lastEnrollmentReply->request;
        auto send = reg.sendRegistrationPush;
        self.reset();
        auto posting = send(std::move(request));
        const auto posted = co_await settled(std::move(posting));
        auto again = weak.lock();
        if (posted) DebugLogStore::log("push.enrollment.reply.resent");
        if (!again || stateOf(*again).registrationGeneration != generation) co_return;
        auto& s = stateOf(*again);
        if (!posted) {
            s.registrationError.set(describeError(posted.error).text);
        } else {
            s.registrationComplete.set(true);
            s.registrationError.set(std::nullopt);
        }
        s.registrationBusy.set(false);
        co_return;
    }
    if (self->role != Role::mac || !self->acceptsNewExchange() || !self->identity || !reg.registrationInvite ||
        !reg.registrationInvite->acceptsNotice(notice, now))
        co_return;
    auto invite = *reg.registrationInvite;
    auto identity = self->identity;
    reg.registrationInvite.reset();
    reg.pushPairingQR.set(std::nullopt);
    reg.registrationCode.set(std::nullopt);
    self.reset();
    auto running = run(weak, std::move(invite), std::move(identity), std::move(notice));
    co_await std::move(running);
}

}  // namespace vexa::session
