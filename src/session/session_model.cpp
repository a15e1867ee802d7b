// Construction, the phase machine and the model's small state operations.
#include "session/session_model.h"

#include <cctype>

#include "base/app_identity.h"
#include "base/debug_log.h"
#include "base/display_name.h"
#include "base/strings.h"
#include "platform/cloud/cloud_database.h"
#include "session/terminal_sharing.h"
#include "session/transport_bridge.h"
#include "signaling/client.h"
#include "signaling/cloud_retry.h"
#include "signaling/post.h"

namespace vexa::session {

using transport::ConnectionRoute;

std::string apnsRouteStoreKey() { return bundleIdentifier() + ".apnsRoutes.v1"; }

namespace {

Task<std::optional<std::string>> postOffer(std::string signal, Date expiry, signaling::APNSRoute route,
                                           std::shared_ptr<pairing::PairingIdentity> identity) {
    auto request =
        signaling::APNSGateway::offerRequest(signal, expiry, route, *identity, identity->now(), deviceDisplayName());
    auto gateway = signaling::GatewaySession::shared();
    auto response = co_await signaling::APNSGateway::post(request, std::move(gateway));
    co_return signaling::APNSGateway::diagnosticsHeader(response, request);
}

Task<void> postAnswer(std::string signal, Uuid session, Date expiry, signaling::APNSRoute route,
                      std::shared_ptr<pairing::PairingIdentity> identity) {
    auto request =
        signaling::APNSGateway::replyRequest(signal, session, expiry, route, *identity, std::nullopt, identity->now());
    auto gateway = signaling::GatewaySession::shared();
    co_await signaling::APNSGateway::post(request, std::move(gateway));
}

Task<void> postTerminalAlertRequest(signaling::PreparedRequest request) {
    auto gateway = signaling::GatewaySession::shared();
    co_await signaling::APNSGateway::post(std::move(request), std::move(gateway));
}

bool isHexDigits(std::string_view text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

SessionModel::SessionModel(Tag, Role role, bool guestTerminal, std::optional<std::string> outgoing,
                           std::optional<std::string> incoming)
    : role(role),
      isGuestTerminal(guestTerminal),
      outgoingPeerFingerprint(std::move(outgoing)),
      incomingPeerFingerprint(std::move(incoming)) {}

SessionModel::~SessionModel() {
    if (cloudExchange_) cloudExchange_->listener_.cancel();
    exchange.manualOfferExpiry.cancel();
    push.incomingPushDeadline.cancel();
    exchange.localICEDeadline.cancel();
    if (cloudExchange_) {
        cloudExchange_->exchange_.cancel();
        cloudExchange_->deadline_.cancel();
    }
}

namespace {

// A guest terminal's listener: it only holds its place until it is stopped.
TaskHandle idleCloudListener(std::weak_ptr<SessionModel>, std::set<std::string>) {
    return spawn([]() -> Task<void> {
        auto never = [](Resolver<void>) {};
        co_await suspendWith<void>(std::move(never));
    }());
}

Task<std::shared_ptr<pairing::PairingIdentity>> runIdentityProvider(SessionModel::IdentityProvider provider) {
    co_return provider();
}

// A provider answers at once: its load finishes inside `refreshIdentity`.
SessionModel::IdentityLoader providedIdentity(SessionModel::IdentityProvider provider) {
    return [provider = std::move(provider)] { return runIdentityProvider(provider); };
}

}  // namespace

SessionHooks& SessionModel::hooks() const {
    static SessionHooks none;
    return hooks_ ? *hooks_ : none;
}

std::shared_ptr<SessionModel> SessionModel::create(Configuration c) {
    auto m = std::make_shared<SessionModel>(Tag{}, c.role, false, std::move(c.outgoingPeerFingerprint),
                                            std::move(c.incomingPeerFingerprint));
    m->clock_ = c.clock ? c.clock : Clock::system();
    m->exchange.signalingProtectionDescription = protocol::ConnectionSignaling::encryptedOfferDescription();
    m->push.pushProgress = std::make_shared<signaling::PushProgressStore>(DebugLogStore::shared(), m->clock_);
    m->makeTransport_ =
        c.makeTransport
            ? std::move(c.makeTransport)
            : TransportFactory([]() -> std::shared_ptr<SessionTransport> { return TransportBridge::create(); });
    m->cloudExchange_ =
        std::make_unique<CloudExchange>(*m, std::move(c.cloudListener), m->objectWillChange_, m->changeAnnouncements_);
    m->hooks_ = std::move(c.hooks);
    m->transport_ = m->makeTransport_();
    m->pushRouteStore_ = c.pushRouteStore ? std::move(c.pushRouteStore) : std::make_shared<signaling::APNSRouteStore>();
    m->push.sendPushSignal = c.sendPushSignal ? std::move(c.sendPushSignal) : SendPushSignal(postOffer);
    m->push.sendPushAnswer = c.sendPushAnswer ? std::move(c.sendPushAnswer) : SendPushAnswer(postAnswer);
    m->postTerminalAlert =
        c.postTerminalAlert ? std::move(c.postTerminalAlert) : PostTerminalAlert(postTerminalAlertRequest);
    m->installRegistrationHooks(std::move(c.sendRegistrationPush), std::move(c.openRegistration));
    m->identityLoader_ = c.identityProvider ? providedIdentity(std::move(c.identityProvider))
                         : c.identityLoader ? std::move(c.identityLoader)
                                            : IdentityLoader([] { return pairing::PairingIdentity::loadOnKeychainQueue({}); });
    m->injectedCloudStore_ = std::move(c.cloudStore);
    m->cloudPreferences_ = c.cloudPreferences ? std::move(c.cloudPreferences) : UserDefaults::standard();
    m->cloudPollInterval_ = c.cloudPollInterval;
    m->personalDirectoryFactory_ = std::move(c.personalDirectory);
    m->personal.discovery->factory = m->personalDirectoryFactory_;
    m->personal.discovery->pollInterval = c.cloudPollInterval;
    m->announceChanges();
    m->makeTerminalSendQueue();
    m->bindTransport();
    m->attachFeatures(c.features);
    if (!m->outgoingPeerFingerprint && !m->incomingPeerFingerprint) {
        m->cleanUpObsoleteSettings();
        m->cloudExchange_->observeAccountChanges(m);
    }
    m->refreshIdentity();
    return m;
}

std::shared_ptr<SessionModel> SessionModel::createGuestTerminal(GuestTerminal guest) {
    auto m = std::make_shared<SessionModel>(Tag{}, Role::mac, true, std::nullopt, std::nullopt);
    m->clock_ = guest.clock ? guest.clock : Clock::system();
    m->exchange.signalingProtectionDescription = guest.isManualGuest
                                                     ? protocol::ConnectionSignaling::plaintextOfferDescription()
                                                     : protocol::ConnectionSignaling::encryptedOfferDescription();
    m->push.pushProgress = std::make_shared<signaling::PushProgressStore>(DebugLogStore::shared(), m->clock_);
    m->transport_ = std::move(guest.transport);
    m->pushRouteStore_ = std::make_shared<signaling::APNSRouteStore>();
    m->push.sendPushSignal = postOffer;
    m->push.sendPushAnswer = postAnswer;
    m->installRegistrationHooks({}, {});
    // A guest terminal never has a pairing identity.
    m->identityLoader_ = providedIdentity([]() -> std::shared_ptr<pairing::PairingIdentity> {
        throw std::runtime_error("a guest terminal has no pairing identity");
    });
    m->cloudPreferences_ = UserDefaults::standard();
    m->cloudExchange_ =
        std::make_unique<CloudExchange>(*m, idleCloudListener, m->objectWillChange_, m->changeAnnouncements_);
    m->hooks_ = std::move(guest.hooks);
    m->announceChanges();
    m->makeTerminalSendQueue();
    // A guest connection carries only terminal sharing.
    m->attachFeatures({TerminalSharing::factory()});
    m->exchange.isConnectingToPeer.set(guest.isConnecting);
    m->exchange.connectedAt = guest.connectedAt;
    m->exchange.signalingKeys = guest.signalingKeys;
    m->setPhase(Phase::connected);
    return m;
}

void SessionModel::announceChanges() {
    auto& signal = objectWillChange_;
    auto& into = changeAnnouncements_;
    auto announce = [&](auto& property) {
        into.push_back(property.observe([&signal](const auto&) { signal.emit(); }));
    };
    announce(ownCode);
    announce(ownFingerprint);
    announce(identityError);
    announce(identityLoading);
    announce(phase);
    exchange.announce(signal, into);
    push.announce(signal, into);
    registration.announce(signal, into);
    personal.announce(signal, into);
    terminal.announce(signal, into);
    screen.announce(signal, into);
    incoming.announce(signal, into);
}

void SessionModel::bindTransport() { transport_->setObserver(weak_from_this()); }


// Settings of earlier releases that nothing reads any more.
void SessionModel::cleanUpObsoleteSettings() {
    auto& defaults = *cloudPreferences_;
    std::vector<std::string> prefixes = {keyPrefix(role)};
    const std::string& container = cloudContainerIdentifier();
    if (container != "iCloud.dev.quenmor.vexa") {
        const std::string scoped = keyPrefix(role) + "." + container;
        if (scoped != prefixes.front()) prefixes.push_back(scoped);
    }
    for (const auto& prefix : prefixes) {
        for (const char* suffix : {"", ".pendingKeyCleanup", ".verifiedSharePeers", ".outgoingMacShares",
                                   ".knownShares", ".memberBindingsMigrated", ".withdrawals"}) {
            defaults.remove(prefix + suffix);
        }
    }
    constexpr std::string_view timings = "apns.socketTimings.v1.";
    for (const auto& key : defaults.keys()) {
        if (!key.starts_with(timings)) continue;
        const std::string_view rest = std::string_view(key).substr(timings.size());
        if (rest.size() == 32 && isHexDigits(rest)) defaults.remove(key);
    }
}

// --- phases --------------------------------------------------------------------------------------------

void SessionModel::setPhase(Phase next) {
    const Phase previous = phase.get();
    phase.set(next);
    handlePhaseChange(previous);
}

void SessionModel::handlePhaseChange(Phase previous) {
    const Phase now = phase.get();
    if ((now == Phase::idle || now == Phase::preparingOffer) && exchange.connectionRejectionReason.get())
        exchange.connectionRejectionReason.set(std::nullopt);
    if (previous == Phase::awaitingAnswer && now != Phase::awaitingAnswer) {
        push.pushOfferRetries.cancel();
        push.pushOfferRetries = {};
    }
    if (now == Phase::connected || now == Phase::ended || now == Phase::resetting) {
        push.incomingPushDeadline.cancel();
        push.incomingPushDeadline = {};
        exchange.localICEDeadline.cancel();
        exchange.localICEDeadline = {};
    }
    if (now != Phase::ended && now != Phase::resetting) return;
    if (!isGuestTerminal) resetFeatures();
    if (exchange.connectionProgress.get()) exchange.connectionProgress.set(std::nullopt);
    exchange.connectedAt.reset();
    exchange.signalingKeys.reset();
    push.reset();
    if (exchange.peerDisplayName.get()) exchange.peerDisplayName.set(std::nullopt);
}

void SessionModel::advanceConnectionStage(ConnectionProgress::Stage stage) {
    auto progress = exchange.connectionProgress.get();
    if (!progress || progress->stage >= stage) return;
    progress->stage = stage;
    exchange.connectionProgress.set(progress);
}

void SessionModel::failConnection(std::exception_ptr failure) {
    if (phase.get() != Phase::idle && phase.get() != Phase::ended) return;
    exchange.error.set(describeError(failure).text);
    setPhase(Phase::ended);
}

void SessionModel::endGuestTerminalSession() {
    if (!isGuestTerminal) return;
    resetTerminalState();
    setPhase(Phase::ended);
}

std::string SessionModel::statusTitle() const {
    switch (phase.get()) {
        case Phase::idle:
            return localized(exchange.peerFingerprint.get() ? "connection.waiting" : "pairing.waiting");
        case Phase::preparingOffer:
            return localized("connection.progress.preparing");
        case Phase::awaitingAnswer:
            return localized("connection.progress.waiting.for.mac");
        case Phase::preparingAnswer:
            return localized("connection.response.preparing");
        case Phase::connecting:
            return localized("connection.mac.connecting");
        case Phase::connected:
            return localized("connection.active");
        case Phase::ended:
            return localized("connection.ended.status");
        case Phase::resetting:
            return localized("connection.disconnecting");
    }
    return {};
}

std::string SessionModel::keyPrefix(Role role) {
    return std::string("cloudConnection.v1.") + (role == Role::mac ? "mac" : "phone");
}

void SessionModel::setIsConnectingToPeer(bool value) {
    exchange.isConnectingToPeer.set(value);
    applyTerminalPermissions();
}

std::set<std::string> SessionModel::registeredFingerprints() const {
    if (!identity) return {};
    const auto list = identity->registeredFingerprints();
    return {list.begin(), list.end()};
}

// --- push registration -----------------------------------------------------------------------------------

void SessionModel::updatePushDeviceToken(const Bytes& token, const std::string& environment) {
    if (!transport::isEnabled(ConnectionRoute::apns, *cloudPreferences_)) return;
    const std::string text = signaling::APNSGateway::hexString(token);
    if (text.empty() || (environment != "sandbox" && environment != "production")) {
        handlePushRegistrationError(
            std::make_exception_ptr(pairing::APNSGatewayError(pairing::APNSGatewayError::Case::invalidToken)));
        return;
    }
    const PushRegistration current{text, environment};
    if (push.pushRegistration == current) return;
    push.pushRegistration = current;
    push.pushDeviceTokenAvailable.set(true);
    // An invite names this device's registration; a new one makes it useless, unless this device is
    // the one joining.
    if (!registration.joiningRegistration) abandonPendingRegistration();

    // A route made for another token of this device can no longer reach it.
    const std::string expected =
        signaling::APNSGateway::base64URL(signaling::APNSGateway::registrationDigest(text, environment));
    std::vector<signaling::RouteDirection> directions = {signaling::RouteDirection::outgoing};
    if (role == Role::mac) directions = {signaling::RouteDirection::incoming, signaling::RouteDirection::outgoing};
    bool stale = false;
    for (const auto& peer : registeredFingerprints()) {
        for (auto direction : directions) {
            std::optional<signaling::APNSRoute> route;
            try {
                route = pushRouteStore_->route(peer, direction);
            } catch (...) {
                continue;
            }
            if (!route) continue;
            if (direction == signaling::RouteDirection::outgoing && route->bilateral != true) continue;
            if (route->localRegistration != expected) {
                stale = true;
                break;
            }
        }
        if (stale) break;
    }
    using Plain = signaling::PushProgressStage::Plain;
    push.pushProgress->recordRegistration(stale ? Plain::tokenRegisteredWithStaleRoute : Plain::tokenRegistered,
                                          signaling::APNSGateway::destinationID(text, environment));
    DebugLogStore::log(
        "push.registration.route topic=" +
        signaling::APNSGateway::pushTopic(role == Role::mac ? signaling::Role::mac : signaling::Role::phone) +
        " environment=" + environment);
    if (!stale) {
        if (!registration.registrationBusy.get()) push.pushStatus.set(std::nullopt);
    } else {
        push.pushStatus.set(localized(role == Role::mac ? "push.mac.token.changed" : "push.device.token.changed"));
    }
    // Offers that came before the registration are judged again, one after another, now that it is in place.
    auto parked = std::exchange(push.pushOffersAwaitingRegistration, {});
    if (!parked.empty()) spawn(replayAwaitingPushOffers(weak_from_this(), std::move(parked)));
}

// --- personal directory ------------------------------------------------------------------------------------

void SessionModel::setPersonalDiscoveryBusy(bool busy) {
    if (personal.personalDiscoveryBusy.get() == busy) return;
    personal.personalDiscoveryBusy.set(busy);
    cloudExchange_->followListening();
}

}  // namespace vexa::session
