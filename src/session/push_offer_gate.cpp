// The gate of an offer that a paired device sends through the push gateway: checked in a fixed order,
// every refusal recorded as a stage of its push attempt, parked until this device has its own push
// registration, refused with a signed rejection when its peer is already connected or shares no
// protocol version, and otherwise handed to the answer.
#include <algorithm>

#include "base/debug_log.h"
#include "base/setting_key.h"
#include "base/strings.h"
#include "session/session_model.h"

namespace vexa::session {

using namespace std::chrono_literals;
using pairing::APNSGatewayError;
using settings::ConnectionRoute;
using Failure = signaling::PushProgressStage::Failure;
using Plain = signaling::PushProgressStage::Plain;

namespace {
// Declined offers: the base64 digest of each, with the reference-date seconds at which the decline lapses.
const SettingKey<UserDefaults::Json> declinedOffers{"push.declinedOfferDigests.v1", UserDefaults::Json::object()};
constexpr auto declineLifetime = 330s;
constexpr std::size_t maximumDeclinedOffers = 64;
constexpr std::size_t parkedOfferLimit = 4;

const char* flag(bool value) { return value ? "true" : "false"; }
}  // namespace

bool SessionModel::acceptsNewExchange() const {
    if (isGuestTerminal || outgoingPeerFingerprint || incomingPeerFingerprint) return false;
    if (phase.get() != Phase::idle && phase.get() != Phase::ended) return false;
    if (registration_->busy().get() || cloudExchange_->busy().get() || push_->busy().get()) return false;
    if (personal_->pairing().get()) return false;
    return !personal_->busy().get();
}

// --- declined offers ----------------------------------------------------------------------------------------

std::map<std::string, Date> PushExchange::loadDeclinedOfferDigests(Date now) {
    std::map<std::string, Date> stored;
    {
        const auto value = declinedOffers.get(*model_.cloudPreferences());
        bool whole = true;
        for (const auto& [digest, date] : value.items()) {
            const auto read = date.is_number() ? dateFromReferenceSeconds(date.get<double>()) : std::nullopt;
            if (!read) {
                whole = false;
                break;
            }
            stored[digest] = *read;
        }
        // One value that is not a date makes the whole list unreadable; it is left as it is.
        if (!whole) return {};
    }
    std::map<std::string, Date> kept;
    for (const auto& [digest, date] : stored)
        if (date > now) kept[digest] = date;
    if (kept.size() != stored.size()) {
        UserDefaults::Json object = UserDefaults::Json::object();
        for (const auto& [digest, date] : kept) object[digest] = secondsSinceReferenceDate(date);
        declinedOffers.set(*model_.cloudPreferences(), object);
    }
    return kept;
}

bool PushExchange::isDeclinedOffer(const std::string& signal) {
    return loadDeclinedOfferDigests(model_.clock()->now()).contains(base64Encode(computeSignalDigest(signal)));
}

void PushExchange::recordDeclinedOffer(const std::string& signal) {
    const Date now = model_.clock()->now();
    auto declined = loadDeclinedOfferDigests(now);
    const std::string digest = base64Encode(computeSignalDigest(signal));
    // The table stays small: a new digest beyond the last place pushes out the one that lapses first.
    if (!declined.contains(digest) && declined.size() >= maximumDeclinedOffers) {
        auto earliest = std::min_element(declined.begin(), declined.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
        declined.erase(earliest);
    }
    declined[digest] = now + declineLifetime;
    UserDefaults::Json object = UserDefaults::Json::object();
    for (const auto& [digest, date] : declined) object[digest] = secondsSinceReferenceDate(date);
    declinedOffers.set(*model_.cloudPreferences(), object);
}

// --- the gate -------------------------------------------------------------------------------------------------

Task<bool> PushExchange::handlePayload(std::weak_ptr<SessionModel> weak, wire::Json payload) {
    auto self = weak.lock();
    if (!self || !payload.is_object()) co_return false;
    const auto signal = payload.find("s");
    // A text "kind" names another message (an answer, an enrolment reply); any other "kind" counts as none.
    const auto kind = payload.find("kind");
    if ((kind != payload.end() && kind->is_string()) || signal == payload.end() || !signal->is_string())
        co_return false;
    if (self->role != Role::mac || self->isGuestTerminal ||
        !settings::isEnabled(ConnectionRoute::apns, *self->cloudPreferences()))
        co_return false;
    const Date receivedAt = self->clock()->now();
    const Uuid attempt =
        self->pushExchange().state_.pushProgress->beginAttempt(signaling::PushDirection::incoming, receivedAt);
    std::string text = signal->get<std::string>();
    self.reset();
    co_return co_await handleIncomingOffer(weak, std::move(text), receivedAt, attempt);
}

Task<void> PushExchange::replayParkedOffers(std::weak_ptr<SessionModel> weak, std::vector<ParkedOffer> offers) {
    for (auto& offer : offers) {
        auto gate = handleIncomingOffer(weak, std::move(offer.signal), offer.receivedAt, offer.progressID);
        co_await std::move(gate);
    }
}

Task<bool> PushExchange::handleIncomingOffer(std::weak_ptr<SessionModel> weak, std::string signal, Date receivedAt,
                                             Uuid progressID) {
    auto self = weak.lock();
    if (!self) co_return false;
    auto& m = *self;
    if (!settings::isEnabled(ConnectionRoute::apns, *m.cloudPreferences())) co_return false;
    auto record = [&m, progressID](signaling::PushProgressStage stage) {
        m.pushExchange().state_.pushProgress->advance(stage, progressID, m.clock()->now());
    };

    if (signal.size() > maximumPushSignalBytes || !signal.starts_with("GTS1.")) {
        record(signaling::PushProgressStage::failed(Failure::invalidOffer));
        DebugLogStore::log("push.offer.invalid-envelope");
        co_return false;
    }
    const Bytes digest = computeSignalDigest(signal);
    if (m.pushExchange().loadDeclinedOfferDigests(m.clock()->now()).contains(base64Encode(digest))) {
        record(Plain::cancelled);
        co_return false;
    }
    if (!m.acceptsNewExchange()) {
        const bool idle = m.phase.get() == Phase::idle || m.phase.get() == Phase::ended;
        const Failure stage = !m.outgoingPeerFingerprint && idle ? Failure::busySetup : Failure::activeSession;
        record(signaling::PushProgressStage::failed(stage));
        DebugLogStore::log(std::string("push.offer.busy phase=") + std::string(phaseName(m.phase.get())) +
                           " outgoing=" + flag(m.outgoingPeerFingerprint.has_value()) +
                           " registration=" + flag(m.registrationExchange().busy().get()) + " push=" +
                           flag(m.pushExchange().busy().get()) + " cloud=" + flag(m.cloudExchange().busy().get()) +
                           " pairing=" + flag(m.personalDirectory().pairing().get().has_value()) +
                           " discovery=" + flag(m.personalDirectory().busy().get()));
        co_return false;
    }
    if (!m.identity) {
        record(signaling::PushProgressStage::failed(Failure::identity));
        DebugLogStore::log("push.offer.identity-unavailable");
        co_return false;
    }
    const bool concurrent = m.concurrentRegisteredReception();
    auto verifying = concurrent ? m.identity->sessionCopy(true) : m.identity;

    if (!m.pushExchange().state_.pushRegistration) {
        DebugLogStore::log("push.offer.waiting-for-token");
        auto& parked = m.pushExchange().state_.pushOffersAwaitingRegistration;
        for (const auto& entry : parked) {
            if (entry.signal == signal) {
                record(signaling::PushProgressStage::failed(Failure::duplicatePending));
                co_return false;
            }
        }
        record(Plain::waitingForToken);
        if (parked.size() >= parkedOfferLimit) {
            m.pushExchange().state_.pushProgress->advance(signaling::PushProgressStage::failed(Failure::offerLimit),
                                                          parked.front().progressID, m.clock()->now());
            parked.erase(parked.begin());
        }
        parked.push_back({std::move(signal), receivedAt, progressID});
        co_return false;
    }

    std::set<std::string> eligible;
    for (const auto& peer : m.identity->registeredFingerprints()) {
        try {
            if (m.pushExchange().route(peer, signaling::RouteDirection::incoming)) eligible.insert(peer);
        } catch (...) {
            // A route that cannot be used names no sender.
        }
    }
    if (eligible.empty()) {
        record(signaling::PushProgressStage::failed(Failure::route));
        DebugLogStore::log("push.offer.no-eligible-route");
        co_return false;
    }

    pairing::VerifiedOffer offer;
    std::optional<pairing::ProtocolRejection> versionRejection;
    try {
        offer = verifying->verifyOffer(signal, std::nullopt, std::nullopt, eligible);
    } catch (const pairing::ProtocolRejection& rejection) {
        versionRejection = rejection;
    } catch (const pairing::PairingError& refusal) {
        using Case = pairing::PairingError::Case;
        switch (refusal.which()) {
            case Case::expired:
                DebugLogStore::log("push.offer.expired");
                record(signaling::PushProgressStage::failed(Failure::expiredOffer));
                co_return false;
            case Case::replay:
                DebugLogStore::log("push.offer.replay");
                record(signaling::PushProgressStage::failed(Failure::replay));
                co_return false;
            case Case::offerLimit:
                DebugLogStore::log("push.offer.limit");
                record(signaling::PushProgressStage::failed(Failure::offerLimit));
                co_return false;
            default:
                break;
        }
        DebugLogStore::log("push.offer.verification-failed");
        record(signaling::PushProgressStage::failed(Failure::verifyOffer));
        co_return false;
    } catch (...) {
        DebugLogStore::log("push.offer.verification-failed");
        record(signaling::PushProgressStage::failed(Failure::verifyOffer));
        co_return false;
    }

    if (versionRejection) {
        record(signaling::PushProgressStage::failed(Failure::protocolVersion));
        const std::string description = versionRejection->errorDescription();
        m.pushExchange().exchangeState_.error.set(description);
        m.pushExchange().exchangeState_.incomingProtocolIssue.set(
            ProtocolIssue{versionRejection->fingerprint, description});
        m.pushExchange().state_.pushStatus.set(description);
        std::optional<signaling::APNSRoute> route;
        try {
            route = m.pushExchange().route(versionRejection->fingerprint, signaling::RouteDirection::incoming);
        } catch (...) {}
        if (!route) {
            DebugLogStore::log("push.protocol-rejection.delivery-failed");
            co_return false;
        }
        auto send = m.pushExchange().state_.sendPushAnswer;
        const auto rejection = *versionRejection;
        self.reset();
        try {
            co_await send(rejection.token, rejection.id, rejection.deadline, *route, verifying);
        } catch (...) {
            DebugLogStore::log("push.protocol-rejection.delivery-failed");
        }
        co_return false;
    }

    std::optional<pairing::Peer> sender;
    try {
        sender = verifying->currentPeer();
    } catch (...) {}
    if (!sender) {
        record(signaling::PushProgressStage::failed(Failure::verifyOffer));
        DebugLogStore::log("push.offer.peer-unavailable");
        co_return false;
    }
    std::optional<signaling::APNSRoute> route;
    std::exception_ptr routeFailure;
    try {
        route = m.pushExchange().route(sender->fingerprint, signaling::RouteDirection::incoming);
        if (!route) throw APNSGatewayError(pairing::APNSGatewayFailure::unpaired);
        if (route->bilateral != true) throw APNSGatewayError(pairing::APNSGatewayFailure::requiresReregistration);
    } catch (...) {
        routeFailure = std::current_exception();
    }
    if (routeFailure) {
        m.pushExchange().state_.pushStatus.set(describeError(routeFailure).text);
        record(signaling::PushProgressStage::failed(Failure::route));
        co_return false;
    }

    std::shared_ptr<SessionModel> answering = self;
    if (concurrent) {
        auto made = m.makeIncomingRegisteredSession(sender->fingerprint, verifying, offer.replacing, true);
        if (!made.session) {
            record(signaling::PushProgressStage::failed(Failure::activeSession));
            self.reset();
            auto rejecting = sendRejection(weak, offer, *route, verifying);
            co_await std::move(rejecting);
            co_return false;
        }
        answering = made.session;
    }
    std::weak_ptr<SessionModel> answerer = answering;
    self.reset();
    answering.reset();
    auto answer = answerOffer(answerer, offer, sender->fingerprint, verifying, *route, receivedAt, digest, progressID);
    co_return co_await std::move(answer);
}

// A peer that already has a live session is told so, signed.
Task<bool> PushExchange::sendRejection(std::weak_ptr<SessionModel> weak, pairing::VerifiedOffer offer,
                                       signaling::APNSRoute route, std::shared_ptr<pairing::PairingIdentity> identity) {
    auto self = weak.lock();
    if (!self) co_return false;
    const std::string session = " session=" + offer.id.string();
    std::string token;
    try {
        token = identity->signRejection(offer.id, offer.deadline, pairing::ConnectionRejectionReason::alreadyConnected);
    } catch (...) {
        DebugLogStore::log("push.offer.rejection-failed" + session);
        co_return false;
    }
    auto send = self->pushExchange().state_.sendPushAnswer;
    self.reset();
    try {
        co_await send(std::move(token), offer.id, offer.deadline, std::move(route), std::move(identity));
        DebugLogStore::log("push.offer.rejection-sent" + session);
    } catch (...) {
        DebugLogStore::log("push.offer.rejection-failed" + session);
    }
    co_return false;
}

}  // namespace vexa::session
