// The personal pairing exchange of the Mac's own model: beginning an exchange with a listed Mac, the
// inbox step of every directory pass, the checks of every exchange that is shown, approving, cancelling
// and dropping what concerns an unpaired device.
#include "session/personal_pairing.h"

#include <cstdio>

#include "base/strings.h"
#include "directory/personal_device.h"
#include "notifications/terminal_person.h"
#include "platform/crypto/crypto.h"
#include "protocol/protocol_version.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"

namespace vexa::session {

std::string personalComparisonCode(const Uuid& id, std::string_view sourceCode, std::string_view targetCode) {
    std::string joined = "VEXA.personal.pairing.v1\n";
    joined += id.string();
    joined += '\n';
    joined += sourceCode;
    joined += '\n';
    joined += targetCode;
    const Bytes digest = platform::crypto::sha256(std::string_view(joined));
    std::string code;
    for (std::size_t i = 0; i < 12; i += 2) {
        char group[5];
        std::snprintf(group, sizeof group, "%02X%02X", digest[i], digest[i + 1]);
        if (!code.empty()) code += ' ';
        code += group;
    }
    return code;
}

// --- checks and prompts ----------------------------------------------------------------------------------

namespace {

using directory::PersonalDeviceDirectoryError;
using directory::PersonalDeviceDirectoryFailure;
using directory::PersonalDeviceExchange;
using Store = directory::PersonalDeviceDirectoryStore;

[[noreturn]] void invalidExchange() {
    throw PersonalDeviceDirectoryError(PersonalDeviceDirectoryFailure::invalidExchange);
}

bool isValidCodeFor(std::string_view code, std::string_view fingerprint) {
    try {
        directory::validateCode(code, fingerprint);
        return true;
    } catch (const PersonalDeviceDirectoryError&) {
        return false;
    }
}

// The model again after a suspension; a model that went away ends the step as cancelled.
std::shared_ptr<SessionModel> relock(const std::weak_ptr<SessionModel>& weak) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    return self;
}

}  // namespace

bool SessionModel::canRunPersonalPairing() const {
    if (!personalDiscoveryRouteOn()) return false;
    const Phase now = phase.get();
    return (now == Phase::idle || now == Phase::ended) && !cloudExchange_->busy().get();
}

PersonalPairingPrompt SessionModel::makePersonalPairingPrompt(const PersonalDeviceExchange& exchange) const {
    if (exchange.expiresAt <= clock_->now())
        throw PersonalDeviceDirectoryError(PersonalDeviceDirectoryFailure::expired);
    const std::string own = ownFingerprint.get();
    PersonalPairingPrompt prompt;
    prompt.isIncoming = exchange.target == own;
    const std::string& peer = prompt.isIncoming ? exchange.source : exchange.target;
    if (peer == own) invalidExchange();
    const std::optional<std::string> ownInExchange =
        prompt.isIncoming ? exchange.targetCode : std::optional<std::string>(exchange.sourceCode);
    if (!ownInExchange || *ownInExchange != ownCode.get()) invalidExchange();
    if (!isValidCodeFor(exchange.sourceCode, exchange.source)) invalidExchange();
    if (exchange.targetCode) {
        protocol::VEXAProtocolVersion::verifyNegotiated(exchange.protocolVersion, exchange.supportedProtocolVersions,
                                                        protocol::ProtocolVersionList{1});
        if (!isValidCodeFor(*exchange.targetCode, exchange.target)) invalidExchange();
        prompt.comparisonCode = personalComparisonCode(exchange.id, exchange.sourceCode, *exchange.targetCode);
    }
    std::optional<std::string> name;
    for (const auto& device : personal.personalDevices.get())
        if (device.id == peer) {
            name = device.name;
            break;
        }
    prompt.peerName = name.value_or(prompt.isIncoming ? localized("connection.initiating.device") : "Mac");
    prompt.approved = personal.discovery->approvedID == exchange.id;
    return prompt;
}

void SessionModel::presentPersonalExchange(const PersonalDeviceExchange& exchange) {
    auto prompt = makePersonalPairingPrompt(exchange);
    auto& state = personalDiscovery();
    const bool newIncoming = prompt.isIncoming && (!state.exchange || state.exchange->id != exchange.id);
    state.exchange = exchange;
    setPersonalPairing(std::move(prompt));
    personal.personalDeviceStatus.set(std::nullopt);
    if (newIncoming) hooks().incomingPersonalPairing();
}

void SessionModel::clearPersonalExchange() {
    personalDiscovery().exchange.reset();
    personalDiscovery().approvedID.reset();
    setPersonalPairing(std::nullopt);
}

// --- actions ---------------------------------------------------------------------------------------------

void SessionModel::startPersonalAction(const std::string& peer, PersonalAction operation) {
    auto& state = personalDiscovery();
    if (!personalDiscoveryRouteOn() || state.action || !state.store) return;
    state.poll.cancel();
    setPersonalDiscoveryBusy(true);
    state.actionPeer = peer;
    state.action = spawn(runPersonalAction(weak_from_this(), state.store, std::move(operation)));
}

Task<void> SessionModel::runPersonalAction(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store,
                                           PersonalAction operation) {
    // Starts on the next turn, once the caller has kept this task's handle.
    try {
        co_await yieldToMainLoop();
    } catch (const CancellationError&) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await operation(weak, store);
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled action leaves the clean-up to whoever cancelled it.
    if (co_await isCancelled()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            co_return;
        } catch (...) {
            self->personal.personalDeviceStatus.set(describeError(failure).text);
        }
    }
    self->personalDiscovery().action = TaskHandle();
    self->personalDiscovery().actionPeer.reset();
    self->setPersonalDiscoveryBusy(false);
    self->schedulePersonalPoll();
}

// --- begin, approve, cancel, revoke -------------------------------------------------------------------------

void SessionModel::beginPersonalPairing(const PersonalDevice& device) {
    if (!canRunPersonalPairing() || personal.personalPairing.get()) return;
    if (device.kind != PersonalDevice::Kind::mac) return;
    bool listed = false;
    for (const auto& entry : personal.personalDevices.get())
        if (entry.id == device.id && entry.kind == PersonalDevice::Kind::mac) listed = true;
    if (!listed) return;
    const std::string target = device.id;
    startPersonalAction(target, [target](std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store) {
        return beginPersonalExchange(std::move(weak), std::move(store), target);
    });
}

Task<void> SessionModel::beginPersonalExchange(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store,
                                               std::string target) {
    const Uuid id = Uuid::random();
    std::string own, code;
    {
        auto self = relock(weak);
        own = self->ownFingerprint.get();
        code = self->ownCode.get();
    }
    PersonalDeviceExchange exchange = co_await store->createExchange(id, own, target, code);
    co_await checkCancellation();
    auto self = relock(weak);
    if (!self->canRunPersonalPairing() || exchange.id != id || exchange.source != self->ownFingerprint.get() ||
        exchange.target != target)
        invalidExchange();
    self->presentPersonalExchange(exchange);
}

void SessionModel::approvePersonalPairing() {
    if (!canRunPersonalPairing()) return;
    const auto& current = personalDiscovery().exchange;
    const auto& prompt = personal.personalPairing.get();
    if (!current || !prompt || prompt->comparisonCode.empty() || prompt->approved || !current->targetCode) return;
    const std::string peer = prompt->isIncoming ? current->source : current->target;
    startPersonalAction(
        peer, [exchange = *current, shown = *prompt](std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store) {
            return approvePersonalExchange(std::move(weak), std::move(store), exchange, shown);
        });
}

Task<void> SessionModel::approvePersonalExchange(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store,
                                                 PersonalDeviceExchange exchange, PersonalPairingPrompt shown) {
    const std::string capturedTargetCode = *exchange.targetCode;
    std::string own = relock(weak)->ownFingerprint.get();
    PersonalDeviceExchange updated = co_await store->approve(exchange, own);
    co_await checkCancellation();
    auto self = relock(weak);
    if (!self->canRunPersonalPairing() || updated.id != exchange.id || updated.sourceCode != exchange.sourceCode ||
        updated.targetCode != capturedTargetCode)
        invalidExchange();
    const PersonalPairingPrompt prompt = self->makePersonalPairingPrompt(updated);
    if (prompt.comparisonCode != shown.comparisonCode) invalidExchange();
    if (!(shown.isIncoming ? updated.targetApproved : updated.sourceApproved)) invalidExchange();
    const std::string peer = shown.isIncoming ? updated.source : updated.target;
    const std::string peerCode = shown.isIncoming ? updated.sourceCode : capturedTargetCode;
    self->addPairedPeer(peerCode, updated.id);
    // The next pass publishes this device's entry again.
    self->personalDiscovery().published = false;
    if (self->identity && self->registeredFingerprints().contains(peer)) {
        if (auto name = notifications::TerminalPerson::cleanName(shown.peerName)) {
            self->updateTerminalPeopleForOwnDevice(peer);
            self->renameTerminalDevice(peer, *name);
        }
        self->confirmOwnTerminalDevice(peer);
    }
    self->personalDiscovery().approvedID = updated.id;
    if (updated.sourceApproved && updated.targetApproved) {
        self->clearPersonalExchange();
        self->personal.personalDeviceStatus.set(localized("pairing.device.completed"));
    } else {
        self->presentPersonalExchange(updated);
    }
}

void SessionModel::cancelPersonalPairing() {
    const auto& current = personalDiscovery().exchange;
    if (!current) return;
    const std::string peer = current->source == ownFingerprint.get() ? current->target : current->source;
    startPersonalAction(peer, [exchange = *current](std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store) {
        return cancelPersonalExchange(std::move(weak), std::move(store), exchange);
    });
}

Task<void> SessionModel::cancelPersonalExchange(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store,
                                                PersonalDeviceExchange exchange) {
    std::string own = relock(weak)->ownFingerprint.get();
    co_await store->cancel(exchange, own);
    co_await checkCancellation();
    auto self = relock(weak);
    self->clearPersonalExchange();
    self->personal.personalDeviceStatus.set(localized("pairing.confirmation.ended"));
}

void SessionModel::revokePersonalPairing(const std::string& peer) {
    auto& state = personalDiscovery();
    const bool concerns = state.actionPeer == peer ||
                          (state.exchange && (state.exchange->source == peer || state.exchange->target == peer));
    if (!concerns) return;
    const std::optional<PersonalDeviceExchange> remembered = state.exchange;
    state.action.cancel();
    state.action = TaskHandle();
    state.actionPeer.reset();
    setPersonalDiscoveryBusy(false);
    clearPersonalExchange();
    if (personalDiscoveryRouteOn() && remembered && state.store) {
        // A pass that still finds the exchange ignores it; the cancellation runs on its own.
        state.dismissedExchangeID = remembered->id;
        spawn(cancelPersonalExchangeQuietly(state.store, *remembered, ownFingerprint.get()));
    }
    schedulePersonalPoll();
}

Task<void> SessionModel::cancelPersonalExchangeQuietly(std::shared_ptr<Store> store, PersonalDeviceExchange exchange,
                                                       std::string own) {
    try {
        co_await store->cancel(std::move(exchange), std::move(own));
    } catch (...) {}
}

// --- the inbox step ----------------------------------------------------------------------------------------

Task<void> SessionModel::checkPersonalInbox(std::weak_ptr<SessionModel> weak) {
    std::shared_ptr<Store> store;
    std::string inbox;
    {
        auto self = relock(weak);
        store = self->personalDiscovery().store;
        if (!store) co_return;
        const auto& current = self->personalDiscovery().exchange;
        inbox = current ? current->target : self->ownFingerprint.get();
    }
    std::optional<PersonalDeviceExchange> found = co_await store->pendingExchange(inbox);
    co_await checkCancellation();
    {
        auto self = relock(weak);
        if (!self->canRunPersonalPairing()) co_return;
        auto& state = self->personalDiscovery();
        if (state.exchange && (!found || found->id != state.exchange->id)) {
            const bool approved = state.approvedID == state.exchange->id;
            self->clearPersonalExchange();
            self->personal.personalDeviceStatus.set(localized(approved ? "pairing.device.key.saved" : "pairing.ended"));
            co_return;
        }
        if (!found) co_return;
        if (found->id == state.dismissedExchangeID) co_return;
        if (found->target != self->ownFingerprint.get()) {
            self->presentPersonalExchange(*found);
            co_return;
        }
        if (self->role != Role::mac) co_return;
    }
    if (!listsDevice(relock(weak)->personal.personalDevices.get(), found->source)) {
        std::vector<PersonalDevice> roster = co_await store->devices();
        co_await checkCancellation();
        Task<void> merging = mergePersonalRoster(weak, std::move(roster));
        co_await std::move(merging);
        if (!listsDevice(relock(weak)->personal.personalDevices.get(), found->source))
            throw PersonalDeviceDirectoryError(PersonalDeviceDirectoryFailure::invalidDevice);
    }
    if (found->targetCode) {
        auto self = relock(weak);
        if (self->canRunPersonalPairing()) self->presentPersonalExchange(*found);
        co_return;
    }
    if (!isValidCodeFor(found->sourceCode, found->source)) invalidExchange();
    std::string code = relock(weak)->ownCode.get();
    PersonalDeviceExchange answered = co_await store->respond(*found, code);
    co_await checkCancellation();
    auto self = relock(weak);
    if (self->canRunPersonalPairing()) self->presentPersonalExchange(answered);
}

bool SessionModel::listsDevice(const std::vector<PersonalDevice>& devices, const std::string& id) {
    for (const auto& device : devices)
        if (device.id == id) return true;
    return false;
}

}  // namespace vexa::session
