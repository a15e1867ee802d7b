// The personal pairing exchange of the Mac's own model: beginning an exchange with a listed Mac, the
// inbox step of every directory pass, the checks of every exchange that is shown, approving, cancelling
// and dropping what concerns an unpaired device.
#include "session/personal_pairing.h"

#include <cstdio>

#include "base/settled.h"
#include "base/strings.h"
#include "directory/personal_device.h"
#include "notifications/terminal_person.h"
#include "platform/crypto/crypto.h"
#include "protocol/protocol_version.h"
#include "session/personal_directory.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"

namespace vexa::session {

// Both devices must feed the same text to the hash, so the initiator's code comes first whichever
// side computes it, with newlines keeping the fields apart. The first 12 digest bytes become six
// groups of four hex digits, 29 characters with the spaces; bytes 0x0A and 0xF3 give the group
// "0AF3".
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
        // Four hex digits plus the terminating null.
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

// Turns the throwing check into a yes or no. Errors of another type still propagate to the caller.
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

// Asked before an action starts and again after the suspensions that follow, since route, phase
// and the cloud exchange can change while a store call is pending.
bool PersonalDirectory::canRunPairing() const {
    if (!routeOn()) return false;
    const Phase now = model_.phase.get();
    return (now == Phase::idle || now == Phase::ended) && !model_.cloudExchange().busy().get();
}

// Checks the exchange against this device and builds the prompt from it. It throws on a mismatch
// and changes no state, so callers can run it before they commit anything.
PersonalPairingPrompt PersonalDirectory::makePrompt(const PersonalDeviceExchange& exchange) const {
    // An exchange that expires exactly now already counts as expired.
    if (exchange.expiresAt <= model_.clock()->now())
        throw PersonalDeviceDirectoryError(PersonalDeviceDirectoryFailure::expired);
    const std::string own = model_.ownFingerprint.get();
    PersonalPairingPrompt prompt;
    // When this device is on neither side, the exchange is treated as outgoing here and fails at
    // the own-code comparison below.
    prompt.isIncoming = exchange.target == own;
    const std::string& peer = prompt.isIncoming ? exchange.source : exchange.target;
    if (peer == own) invalidExchange();
    // The code the exchange holds for this device must equal the current one. An incoming exchange
    // without a target code is therefore rejected, which is why checkInbox responds before it
    // presents one.
    const std::optional<std::string> ownInExchange =
        prompt.isIncoming ? exchange.targetCode : std::optional<std::string>(exchange.sourceCode);
    if (!ownInExchange || *ownInExchange != model_.ownCode.get()) invalidExchange();
    if (!isValidCodeFor(exchange.sourceCode, exchange.source)) invalidExchange();
    // An outgoing exchange is valid before the other device has answered. Its comparison code then
    // stays empty, and approvePairing refuses an empty code.
    if (exchange.targetCode) {
        protocol::VEXAProtocolVersion::verifyNegotiated(exchange.protocolVersion, exchange.supportedProtocolVersions,
                                                        protocol::ProtocolVersionList{1});
        if (!isValidCodeFor(*exchange.targetCode, exchange.target)) invalidExchange();
        prompt.comparisonCode = personalComparisonCode(exchange.id, exchange.sourceCode, *exchange.targetCode);
    }
    std::optional<std::string> name;
    for (const auto& device : state_.personalDevices.get())
        if (device.id == peer) {
            name = device.name;
            break;
        }
    prompt.peerName = name.value_or(prompt.isIncoming ? localized("connection.initiating.device") : "Mac");
    // Comes from this model's own record, not from the approval flags in the exchange, so
    // approvedID has to be set before the prompt is built.
    prompt.approved = discovery().approvedID == exchange.id;
    return prompt;
}

void PersonalDirectory::presentExchange(const PersonalDeviceExchange& exchange) {
    // Runs first because it may throw; the exchange and prompt shown so far then stay as they
    // were.
    auto prompt = makePrompt(exchange);
    auto& state = discovery();
    // Must be worked out before state.exchange is overwritten, or the ids would match and the hook
    // would not fire. Presenting the same exchange again on a later pass gives false, so the user
    // is alerted once for it.
    const bool newIncoming = prompt.isIncoming && (!state.exchange || state.exchange->id != exchange.id);
    state.exchange = exchange;
    setPairing(std::move(prompt));
    state_.personalDeviceStatus.set(std::nullopt);
    if (newIncoming) model_.hooks().incomingPersonalPairing();
}

// Leaves the status text, the running action and dismissedExchangeID alone; callers set those
// themselves.
void PersonalDirectory::clearExchange() {
    discovery().exchange.reset();
    discovery().approvedID.reset();
    setPairing(std::nullopt);
}

void PersonalDirectory::setPairing(std::optional<PersonalPairingPrompt> prompt) {
    // Copied before the set so the two values can be compared. Repeated passes that yield an equal
    // prompt do not call followListening again.
    const auto previous = state_.personalPairing.get();
    state_.personalPairing.set(prompt);
    if (previous != prompt) model_.cloudExchange().followListening();
}

// --- actions ---------------------------------------------------------------------------------------------

void PersonalDirectory::startAction(const std::string& peer, Action operation) {
    // One action runs at a time: a request made while another is running, with the route off or
    // without a store, is dropped silently. The poll is stopped here, and runAction or revoke
    // schedules it again.
    auto& state = discovery();
    if (!routeOn() || state.action || !state.store) return;
    state.poll.cancel();
    setBusy(true);
    state.actionPeer = peer;
    state.action = spawn(runAction(model_.weak_from_this(), state.store, std::move(operation)));
}

Task<void> PersonalDirectory::runAction(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store,
                                        Action operation) {
    // Starts on the next turn, once the caller has kept this task's handle.
    try {
        co_await yieldToMainLoop();
    } catch (const CancellationError&) {
        co_return;
    }
    // The error is kept and handled later because a coroutine cannot co_await inside a catch
    // handler, and the cancellation check below has to come first.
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
            stateOf(*self).personalDeviceStatus.set(describeError(failure).text);
        }
    }
    auto& directory = self->personalDirectory();
    // Emptying the handle is what lets startAction accept the next action.
    directory.discovery().action = TaskHandle();
    directory.discovery().actionPeer.reset();
    directory.setBusy(false);
    directory.schedulePoll();
}

// --- begin, approve, cancel, revoke -------------------------------------------------------------------------

void PersonalDirectory::beginPairing(const PersonalDevice& device) {
    if (!canRunPairing() || state_.personalPairing.get()) return;
    if (device.kind != PersonalDevice::Kind::mac) return;
    // The device passed in may come from an outdated list, so it must still be in the current
    // roster, and as a Mac.
    bool listed = false;
    for (const auto& entry : state_.personalDevices.get())
        if (entry.id == device.id && entry.kind == PersonalDevice::Kind::mac) listed = true;
    if (!listed) return;
    const std::string target = device.id;
    startAction(target, [target](std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store) {
        return beginExchange(std::move(weak), std::move(store), target);
    });
}

Task<void> PersonalDirectory::beginExchange(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store,
                                            std::string target) {
    // Chosen here so that the store's reply can be matched to this request.
    const Uuid id = Uuid::random();
    std::string own, code;
    {
        // The strong reference ends with this block, so waiting for the store does not keep the
        // model alive.
        auto self = relock(weak);
        own = self->ownFingerprint.get();
        code = self->ownCode.get();
    }
    PersonalDeviceExchange exchange = co_await store->createExchange(id, own, target, code);
    co_await checkCancellation();
    auto self = relock(weak);
    auto& directory = self->personalDirectory();
    // The fingerprint is read again rather than taken from own, so a reply is rejected if this
    // device's identity changed during the wait.
    if (!directory.canRunPairing() || exchange.id != id || exchange.source != self->ownFingerprint.get() ||
        exchange.target != target)
        invalidExchange();
    directory.presentExchange(exchange);
}

void PersonalDirectory::approvePairing() {
    if (!canRunPairing()) return;
    const auto& current = discovery().exchange;
    const auto& prompt = state_.personalPairing.get();
    // Approval needs a comparison code on screen and an answer from the target, and is not sent
    // twice.
    if (!current || !prompt || prompt->comparisonCode.empty() || prompt->approved || !current->targetCode) return;
    const std::string peer = prompt->isIncoming ? current->source : current->target;
    // Exchange and prompt are captured as copies, so the approval stays tied to what the user saw
    // even if the state is replaced meanwhile.
    startAction(peer,
                [exchange = *current, shown = *prompt](std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store) {
                    return approveExchange(std::move(weak), std::move(store), exchange, shown);
                });
}

Task<void> PersonalDirectory::approveExchange(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store,
                                              PersonalDeviceExchange exchange, PersonalPairingPrompt shown) {
    // approvePairing has already checked that the target code is present.
    const std::string capturedTargetCode = *exchange.targetCode;
    std::string own = relock(weak)->ownFingerprint.get();
    PersonalDeviceExchange updated = co_await store->approve(exchange, own);
    co_await checkCancellation();
    auto self = relock(weak);
    auto& directory = self->personalDirectory();
    // Both codes must be the ones that were approved. A reply that lost its target code also
    // fails, since an empty optional is unequal to any string.
    if (!directory.canRunPairing() || updated.id != exchange.id || updated.sourceCode != exchange.sourceCode ||
        updated.targetCode != capturedTargetCode)
        invalidExchange();
    const PersonalPairingPrompt prompt = directory.makePrompt(updated);
    if (prompt.comparisonCode != shown.comparisonCode) invalidExchange();
    // The reply must show this device's own approval: the target's flag for an incoming exchange,
    // the source's for an outgoing one.
    if (!(shown.isIncoming ? updated.targetApproved : updated.sourceApproved)) invalidExchange();
    const std::string peer = shown.isIncoming ? updated.source : updated.target;
    const std::string peerCode = shown.isIncoming ? updated.sourceCode : capturedTargetCode;
    // Comes after the checks above, so a reply that fails one of them adds no paired peer.
    self->addPairedPeer(peerCode, updated.id);
    // The next pass publishes this device's entry again.
    directory.discovery().published = false;
    // Applies where the peer is also a registered terminal device. If no usable name remains after
    // cleaning, the rename is skipped but the device is still confirmed.
    if (self->identity && self->registeredFingerprints().contains(peer)) {
        if (auto name = notifications::TerminalPerson::cleanName(shown.peerName)) {
            self->updateTerminalPeopleForOwnDevice(peer);
            self->renameTerminalDevice(peer, *name);
        }
        self->confirmOwnTerminalDevice(peer);
    }
    // Set before presentExchange, which reads it through makePrompt to mark the prompt as
    // approved.
    directory.discovery().approvedID = updated.id;
    // With both approvals the pairing is finished and the prompt goes away. With just this side's,
    // the prompt stays and later inbox passes follow the exchange.
    if (updated.sourceApproved && updated.targetApproved) {
        directory.clearExchange();
        directory.state_.personalDeviceStatus.set(localized("pairing.device.completed"));
    } else {
        directory.presentExchange(updated);
    }
}

// Unlike beginning and approving, this does not ask canRunPairing, so an exchange can be cancelled
// in phases where pairing cannot run.
void PersonalDirectory::cancelPairing() {
    const auto& current = discovery().exchange;
    if (!current) return;
    const std::string peer = current->source == model_.ownFingerprint.get() ? current->target : current->source;
    startAction(peer, [exchange = *current](std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store) {
        return cancelExchange(std::move(weak), std::move(store), exchange);
    });
}

Task<void> PersonalDirectory::cancelExchange(std::weak_ptr<SessionModel> weak, std::shared_ptr<Store> store,
                                             PersonalDeviceExchange exchange) {
    std::string own = relock(weak)->ownFingerprint.get();
    // If this throws, the exchange and its prompt stay in place and runAction shows the error.
    co_await store->cancel(exchange, own);
    co_await checkCancellation();
    auto self = relock(weak);
    self->personalDirectory().clearExchange();
    stateOf(*self).personalDeviceStatus.set(localized("pairing.confirmation.ended"));
}

void PersonalDirectory::revoke(const std::string& peer) {
    auto& state = discovery();
    // Covers an action still in flight with the peer, even before an exchange has been stored, as
    // well as the exchange now shown from either side.
    const bool concerns = state.actionPeer == peer ||
                          (state.exchange && (state.exchange->source == peer || state.exchange->target == peer));
    if (!concerns) return;
    // Copied because clearExchange below resets the original, and the store still needs it for the
    // cancellation.
    const std::optional<PersonalDeviceExchange> remembered = state.exchange;
    // A cancelled runAction returns without cleaning up, so the handle, peer and busy flag are
    // reset here.
    state.action.cancel();
    state.action = TaskHandle();
    state.actionPeer.reset();
    setBusy(false);
    clearExchange();
    if (routeOn() && remembered && state.store) {
        // A pass that still finds the exchange ignores it; the cancellation runs on its own.
        state.dismissedExchangeID = remembered->id;
        spawn(cancelExchangeQuietly(state.store, *remembered, model_.ownFingerprint.get()));
    }
    schedulePoll();
}

// Takes the store and fingerprint by value and no model, so it does not depend on the model
// staying alive.
Task<void> PersonalDirectory::cancelExchangeQuietly(std::shared_ptr<Store> store, PersonalDeviceExchange exchange,
                                                    std::string own) {
    auto cancelling = store->cancel(std::move(exchange), std::move(own));
    co_await settled(std::move(cancelling));
}

// --- the inbox step ----------------------------------------------------------------------------------------

Task<void> PersonalDirectory::checkInbox(std::weak_ptr<SessionModel> weak) {
    std::shared_ptr<Store> store;
    std::string inbox;
    {
        auto self = relock(weak);
        store = self->personalDirectory().discovery().store;
        if (!store) co_return;
        const auto& current = self->personalDirectory().discovery().exchange;
        // An exchange sits in its target's inbox. While an outgoing one is shown, the other
        // device's inbox is read to follow it; otherwise this device's own.
        inbox = current ? current->target : self->ownFingerprint.get();
    }
    std::optional<PersonalDeviceExchange> found = co_await store->pendingExchange(inbox);
    co_await checkCancellation();
    {
        auto self = relock(weak);
        auto& directory = self->personalDirectory();
        if (!directory.canRunPairing()) co_return;
        auto& state = directory.discovery();
        // The shown exchange is gone or another took its place. With A shown and B found, this
        // pass just clears A and leaves B to a later one.
        if (state.exchange && (!found || found->id != state.exchange->id)) {
            // Read before clearExchange resets approvedID. It decides whether the user is told
            // that the key was saved or merely that pairing ended.
            const bool approved = state.approvedID == state.exchange->id;
            directory.clearExchange();
            directory.state_.personalDeviceStatus.set(
                localized(approved ? "pairing.device.key.saved" : "pairing.ended"));
            co_return;
        }
        if (!found) co_return;
        if (found->id == state.dismissedExchangeID) co_return;
        // An outgoing exchange needs no answer from here; presenting it again picks up the
        // target's code once that has arrived.
        if (found->target != self->ownFingerprint.get()) {
            directory.presentExchange(*found);
            co_return;
        }
        // From here on the exchange is incoming, and just the Mac role answers those.
        if (self->role != Role::mac) co_return;
    }
    // An unknown initiator may simply be newer than the local roster, so the roster is fetched and
    // merged once. If the source is still not listed, the step fails without answering.
    if (!listsDevice(stateOf(*relock(weak)).personalDevices.get(), found->source)) {
        std::vector<PersonalDevice> roster = co_await store->devices();
        co_await checkCancellation();
        Task<void> merging = mergeRoster(weak, std::move(roster));
        co_await std::move(merging);
        if (!listsDevice(stateOf(*relock(weak)).personalDevices.get(), found->source))
            throw PersonalDeviceDirectoryError(PersonalDeviceDirectoryFailure::invalidDevice);
    }
    // Already answered, so respond is not called again; makePrompt checks that the code given is
    // this device's current one.
    if (found->targetCode) {
        auto self = relock(weak);
        if (self->personalDirectory().canRunPairing()) self->personalDirectory().presentExchange(*found);
        co_return;
    }
    // Checked before respond, so this device's code is not sent in answer to a source whose code
    // does not fit its fingerprint.
    if (!isValidCodeFor(found->sourceCode, found->source)) invalidExchange();
    std::string code = relock(weak)->ownCode.get();
    PersonalDeviceExchange answered = co_await store->respond(*found, code);
    co_await checkCancellation();
    auto self = relock(weak);
    // The answer is already stored, but the prompt appears just if pairing can still run after the
    // wait.
    if (self->personalDirectory().canRunPairing()) self->personalDirectory().presentExchange(answered);
}

bool PersonalDirectory::listsDevice(const std::vector<PersonalDevice>& devices, const std::string& id) {
    for (const auto& device : devices)
        if (device.id == id) return true;
    return false;
}

}  // namespace vexa::session
