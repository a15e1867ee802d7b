// Construction, the phase machine and the model's small state operations.
#include "session/session_model.h"

#include <cctype>

#include "base/app_identity.h"
#include "base/debug_log.h"
#include "base/display_name.h"
#include "base/strings.h"
#include "diagnostics/gateway_mapping_session.h"
#include "platform/cloud/cloud_database.h"
#include "session/terminal_sharing.h"
#include "session/transport_bridge.h"
#include "signaling/client.h"
#include "signaling/cloud_retry.h"
#include "signaling/post.h"

namespace vexa::session {

using settings::ConnectionRoute;

// The bundle identifier is part of the key, so applications with different identifiers use
// different entries.
std::string apnsRouteStoreKey() { return bundleIdentifier() + ".apnsRoutes.v1"; }

namespace {

// True for empty text, so a caller that needs digits must check the length itself, as
// cleanUpObsoleteSettings does. The cast is needed because isxdigit is undefined for negative char
// values.
bool isHexDigits(std::string_view text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// Sets only what is fixed for the model's life. The two create functions fill in the rest
// afterwards, because their helpers need a model that a shared_ptr already owns. Until then
// members such as push_ and cloudExchange_ are null.
SessionModel::SessionModel(Tag, Role role, bool guestTerminal, std::optional<std::string> outgoing,
                           std::optional<std::string> incoming)
    : role(role),
      isGuestTerminal(guestTerminal),
      outgoingPeerFingerprint(std::move(outgoing)),
      incomingPeerFingerprint(std::move(incoming)) {}

// Cancels the waiting work by hand so none of it goes on for a model that is being destroyed. The
// null checks matter when creation threw before cloudExchange_ or push_ was made.
SessionModel::~SessionModel() {
    if (cloudExchange_) cloudExchange_->listener_.cancel();
    exchange.manualOfferExpiry.cancel();
    if (push_) push_->stopIncomingDeadline();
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
        // The resolver is discarded, so nothing can complete this wait with a result; the task
        // ends by being cancelled.
        auto never = [](Resolver<void>) {};
        co_await suspendWith<void>(std::move(never));
    }());
}

// Wraps a plain call as a task. The provider is a value so the coroutine owns it, and an exception
// it throws is raised inside the task and not in the loader call.
Task<std::shared_ptr<pairing::PairingIdentity>> runIdentityProvider(SessionModel::IdentityProvider provider) {
    co_return provider();
}

// A provider answers at once: its load finishes inside `refreshIdentity`.
SessionModel::IdentityLoader providedIdentity(SessionModel::IdentityProvider provider) {
    return [provider = std::move(provider)] { return runIdentityProvider(provider); };
}

}  // namespace

// Models without hooks share one static object whose hooks do nothing, so callers never have to
// test for null.
SessionHooks& SessionModel::hooks() const {
    static SessionHooks none;
    return hooks_ ? *hooks_ : none;
}

// Builds the model in dependency order: clock and preferences first, then the transport and
// exchanges that read them, then observers and features, and the identity load last. Anything
// absent from the configuration gets a default. Moving a step up can make it use a member that is
// still null.
std::shared_ptr<SessionModel> SessionModel::create(Configuration c) {
    auto m = std::make_shared<SessionModel>(Tag{}, c.role, false, std::move(c.outgoingPeerFingerprint),
                                            std::move(c.incomingPeerFingerprint));
    m->clock_ = c.clock ? c.clock : Clock::system();
    m->exchange.signalingProtectionDescription = protocol::ConnectionSignaling::encryptedOfferDescription();
    m->cloudPreferences_ = c.cloudPreferences ? std::move(c.cloudPreferences) : UserDefaults::inMemory();
    m->terminalProfiles_ =
        c.terminalProfiles ? std::move(c.terminalProfiles) : terminal::TerminalProfileStore::inMemory();
    // Reads the preferences, so cloudPreferences_ must be set by now.
    m->exchange.stunAddress.set(diagnostics::GatewayMappingSession::defaultSTUNURL(*m->cloudPreferences_));
    // With no STUN server set, connections offer host candidates only.
    if (m->exchange.stunAddress.get().empty()) m->exchange.useSTUN.set(false);
    // The default factory captures the preferences and not the model, so storing it in the model
    // creates no ownership cycle.
    m->makeTransport_ = c.makeTransport ? std::move(c.makeTransport)
                                        : TransportFactory([defaults = m->cloudPreferences_]() {
                                              return std::shared_ptr<SessionTransport>(
                                                  TransportBridge::create(nullptr, Clock::system(), defaults));
                                          });
    m->cloudExchange_ = std::make_unique<CloudExchange>(*m, m->exchange, std::move(c.cloudListener),
                                                        m->objectWillChange_, m->changeAnnouncements_);
    m->hooks_ = std::move(c.hooks);
    m->onlineDisplay_ = std::move(c.onlineDisplay);
    m->transport_ = m->makeTransport_();
    m->pushRouteStore_ = c.pushRouteStore ? std::move(c.pushRouteStore) : std::make_shared<signaling::APNSRouteStore>();
    m->gateway_ = c.gateway ? std::move(c.gateway) : std::make_shared<signaling::PushGateway>();
    m->push_ =
        std::make_unique<PushExchange>(*m, m->exchange, std::move(c.sendPushSignal), std::move(c.sendPushAnswer));
    // The default sender holds the gateway itself, so it can still post without reaching back into
    // the model.
    m->postTerminalAlert_ = c.postTerminalAlert
                               ? std::move(c.postTerminalAlert)
                               : PostTerminalAlert([gateway = m->gateway_](signaling::PreparedRequest r) {
                                     return signaling::APNSGateway::postThrough(gateway, std::move(r));
                                 });
    m->registration_ = std::make_unique<RegistrationExchange>(*m, m->exchange, std::move(c.sendRegistrationPush),
                                                              std::move(c.openRegistration), m->objectWillChange_,
                                                              m->changeAnnouncements_);
    // An identityProvider wins over an identityLoader, and the keychain load is used only when
    // neither is given.
    m->identityLoader_ = c.identityProvider ? providedIdentity(std::move(c.identityProvider))
                         : c.identityLoader
                             ? std::move(c.identityLoader)
                             : IdentityLoader([defaults = m->cloudPreferences_] {
                                   pairing::PairingIdentity::LoadOptions options;
                                   options.defaults = defaults;
                                   return pairing::PairingIdentity::loadOnKeychainQueue(std::move(options));
                               });
    m->injectedCloudStore_ = std::move(c.cloudStore);
    m->cloudPollInterval_ = c.cloudPollInterval;
    m->personal_ = std::make_unique<PersonalDirectory>(*m, std::move(c.personalDirectory), c.cloudPollInterval,
                                                       m->objectWillChange_, m->changeAnnouncements_);
    // Must follow the creation of push_, which it dereferences.
    m->announceChanges();
    m->bindTransport();
    m->attachFeatures(c.features);
    // A model made for one particular peer, outgoing or incoming, skips both steps. Only the
    // general model clears old settings and watches for account changes.
    if (!m->outgoingPeerFingerprint && !m->incomingPeerFingerprint) {
        m->cleanUpObsoleteSettings();
        m->cloudExchange_->observeAccountChanges(m);
    }
    // Stays last because a provider's load finishes inside this call, so its result meets a model
    // that is already bound and has its features.
    m->refreshIdentity();
    return m;
}

// Wraps a connection that already exists: the transport comes from the caller, and the model goes
// straight to connected without passing through the offer and answer phases. No identity load is
// started here. The exchanges are still created because shared code, such as the phase handling,
// uses them without a null check.
std::shared_ptr<SessionModel> SessionModel::createGuestTerminal(GuestTerminal guest) {
    auto m = std::make_shared<SessionModel>(Tag{}, Role::mac, true, std::nullopt, std::nullopt);
    m->clock_ = guest.clock ? guest.clock : Clock::system();
    m->exchange.signalingProtectionDescription = guest.isManualGuest
                                                     ? protocol::ConnectionSignaling::plaintextOfferDescription()
                                                     : protocol::ConnectionSignaling::encryptedOfferDescription();
    m->transport_ = std::move(guest.transport);
    m->pushRouteStore_ = std::make_shared<signaling::APNSRouteStore>();
    m->gateway_ = std::make_shared<signaling::PushGateway>();
    m->push_ = std::make_unique<PushExchange>(*m, m->exchange, nullptr, nullptr);
    m->registration_ = std::make_unique<RegistrationExchange>(*m, m->exchange, nullptr, nullptr, m->objectWillChange_,
                                                              m->changeAnnouncements_);
    m->personal_ =
        std::make_unique<PersonalDirectory>(*m, nullptr, std::nullopt, m->objectWillChange_, m->changeAnnouncements_);
    // A guest terminal never has a pairing identity.
    m->identityLoader_ = providedIdentity([]() -> std::shared_ptr<pairing::PairingIdentity> {
        throw std::runtime_error("a guest terminal has no pairing identity");
    });
    // In-memory preferences keep a guest session from reading or changing the stored settings.
    m->cloudPreferences_ = UserDefaults::inMemory();
    m->terminalProfiles_ =
        guest.terminalProfiles ? std::move(guest.terminalProfiles) : terminal::TerminalProfileStore::inMemory();
    m->exchange.stunAddress.set(diagnostics::GatewayMappingSession::defaultSTUNURL(*m->cloudPreferences_));
    m->cloudExchange_ = std::make_unique<CloudExchange>(*m, m->exchange, idleCloudListener, m->objectWillChange_,
                                                        m->changeAnnouncements_);
    m->hooks_ = std::move(guest.hooks);
    m->announceChanges();
    // A guest connection carries only terminal sharing.
    m->attachFeatures({TerminalSharing::factory()});
    // These values are filled in before the phase changes, so whatever reacts to connected already
    // finds the direction, start time and keys.
    m->exchange.isConnectingToPeer.set(guest.isConnecting);
    m->exchange.connectedAt = guest.connectedAt;
    m->exchange.signalingKeys = guest.signalingKeys;
    // Goes through setPhase and not phase.set, so push_ and the deadline handling also learn of
    // the change. It needs push_ to exist.
    m->setPhase(Phase::connected);
    return m;
}

// Turns a change of any listed property into one objectWillChange signal, so views can watch the
// model as a whole. The observers hold the signal by reference, and their subscriptions are kept
// in changeAnnouncements_. A new property that views show has to be added here or in the announce
// of its group.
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
    push_->announce(signal, into);
    terminalAccess.announce(signal, into);
    incoming.announce(signal, into);
}

// The transport gets a weak pointer, as the model owns the transport and a strong one back would
// keep both alive.
void SessionModel::bindTransport() { transport_->setObserver(weak_from_this()); }

// Settings of earlier releases that nothing reads any more.
void SessionModel::cleanUpObsoleteSettings() {
    auto& defaults = *cloudPreferences_;
    // For the mac role the first prefix is cloudConnection.v1.mac. With a container other than the
    // one named below, a second prefix adds a dot and the container's name, and both sets of keys
    // are removed.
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
        // Only keys with exactly 32 hex digits after the prefix go. A key with 31 digits, or with
        // a letter such as g among them, stays.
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
    // The rejection reason survives ended, so it can still be shown, and is cleared on returning
    // to idle or preparing a new offer.
    if ((now == Phase::idle || now == Phase::preparingOffer) && exchange.connectionRejectionReason.get())
        exchange.connectionRejectionReason.set(std::nullopt);
    // Comes before the early return below, so push_ hears of every phase and not just the final
    // ones.
    push_->phaseChanged(previous, now);
    // The deadline covers only the time before a connection is up, so reaching connected or giving
    // up both end it.
    if (now == Phase::connected || now == Phase::ended || now == Phase::resetting) {
        exchange.localICEDeadline.cancel();
        exchange.localICEDeadline = {};
    }
    // Everything below is teardown for ended and resetting. A later ended after resetting runs it
    // again, so each step must tolerate state that is already cleared.
    if (now != Phase::ended && now != Phase::resetting) return;
    // A guest terminal's features are left alone here; endGuestTerminalSession resets its terminal
    // state before it sets the phase.
    if (!isGuestTerminal) resetFeatures();
    if (exchange.connectionProgress.get()) exchange.connectionProgress.set(std::nullopt);
    exchange.connectedAt.reset();
    exchange.signalingKeys.reset();
    push_->reset();
    if (exchange.peerDisplayName.get()) exchange.peerDisplayName.set(std::nullopt);
}

// Progress only moves forward. If the stage is already at or past the reported one, a late or
// repeated report changes nothing and notifies nobody. Without a progress value there is no
// attempt to advance.
void SessionModel::advanceConnectionStage(ConnectionProgress::Stage stage) {
    auto progress = exchange.connectionProgress.get();
    if (!progress || progress->stage >= stage) return;
    progress->stage = stage;
    exchange.connectionProgress.set(progress);
}

void SessionModel::failConnection(std::exception_ptr failure) {
    // A failure counts only while no attempt is under way. In any other phase, connected for
    // example, it is ignored and the running session goes on.
    if (phase.get() != Phase::idle && phase.get() != Phase::ended) return;
    // Set before the phase, so observers of ended already find the error text.
    exchange.error.set(describeError(failure).text);
    setPhase(Phase::ended);
}

void SessionModel::endGuestTerminalSession() {
    if (!isGuestTerminal) return;
    // Runs while the phase is still the old one, because setPhase does not reset a guest's
    // features.
    resetTerminalState();
    setPhase(Phase::ended);
}

std::string SessionModel::statusTitle() const {
    switch (phase.get()) {
        case Phase::idle:
            // Idle covers two cases: a known peer is being waited for, or no peer has been paired
            // yet.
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
    // Reached only for a value outside the enum. Leaving out a default lets compiler warnings
    // point to a newly added phase.
    return {};
}

// Gives cloudConnection.v1.mac for the mac role and cloudConnection.v1.phone otherwise. The text
// is part of stored keys, so changing it would make cleanUpObsoleteSettings miss existing entries.
std::string SessionModel::keyPrefix(Role role) {
    return std::string("cloudConnection.v1.") + (role == Role::mac ? "mac" : "phone");
}

// Pairs the change with a fresh look at the terminal permissions; setting the property directly
// leaves that out.
void SessionModel::setIsConnectingToPeer(bool value) {
    exchange.isConnectingToPeer.set(value);
    applyTerminalPermissions();
}

void SessionModel::replaceInterruptedConnection(const std::optional<Uuid>& connection) {
    // Features are told first, so during the callback replacingConnectionID still has its previous
    // value.
    eachFeature([](ConnectionFeature& f) { f.connectionReplaced(); });
    exchange.replacingConnectionID = connection;
}

// Copies the values once; later changes in the other model do not follow.
void SessionModel::adoptSTUNSettings(const SessionModel& other) {
    exchange.useSTUN.set(other.exchange.useSTUN.get());
    exchange.stunAddress.set(other.exchange.stunAddress.get());
}

std::set<std::string> SessionModel::registeredFingerprints() const {
    // Before an identity is loaded no peer counts as registered, so RegisteredScreenFeature::open
    // refuses every request until then.
    if (!identity) return {};
    const auto list = identity->registeredFingerprints();
    return {list.begin(), list.end()};
}

// --- personal directory ------------------------------------------------------------------------------------

}  // namespace vexa::session
