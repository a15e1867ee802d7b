// The operations of the model whose full behaviour comes with later work: registration, the registered
// screen, the terminal channel's queue and dispatch, and people with their permissions. Each does what
// the core relies on and no more; the later work replaces the body, not the call sites.
#include <algorithm>

#include "session/session_model.h"

namespace vexa::session {

using transport::ConnectionRoute;

// --- registration -------------------------------------------------------------------------------------

void SessionModel::cancelRegistration() {
    registrationGeneration = Uuid::random();
    registrationDeadline.set(std::nullopt);
    hasRegistrationInvite = false;
    pushPairingQR.set(std::nullopt);
    registrationCode.set(std::nullopt);
    registrationBusy.set(false);
    registrationComplete.set(false);
    registrationError.set(std::nullopt);
    refreshCloudListening();
}

// --- registered screen -----------------------------------------------------------------------------------

void SessionModel::resetRegisteredScreenState() {
    pendingScreenReturn.reset();
    if (authorizedScreenReturn.get()) authorizedScreenReturn.set(std::nullopt);
    remoteScreenGrant.set(std::nullopt);
    localScreenGrant.reset();
    registeredScreenDisplayID.set(std::nullopt);
}

void SessionModel::observeRegisteredScreenDisplay(const std::string& fingerprint, bool force) {
    // Only a shared display is watched; sharing one comes with registered screens.
    (void)fingerprint;
    (void)force;
}

// --- terminal channel --------------------------------------------------------------------------------------

void SessionModel::sendTerminalFrame(TerminalFrame frame) {
    queuedBytes += wire::dump(frame).size();
    outbox.push_back(std::move(frame));
    if (terminalWriter.isRunning()) return;
    terminalWriter = spawn(drainTerminalOutbox(weak_from_this()));
}

// Sends the queued frames in order while the channel is open; a closed channel keeps them queued.
Task<void> SessionModel::drainTerminalOutbox(std::weak_ptr<SessionModel> weak) {
    for (;;) {
        auto self = weak.lock();
        if (!self || !self->terminalChannelReady.get() || self->outbox.empty()) co_return;
        TerminalFrame frame = std::move(self->outbox.front());
        self->outbox.erase(self->outbox.begin());
        const std::size_t size = wire::dump(frame).size();
        self->queuedBytes -= std::min(self->queuedBytes, size);
        auto transport = self->transport_;
        self.reset();
        try {
            co_await transport->sendTerminal(std::move(frame));
        } catch (const CancellationError&) {
            co_return;
        } catch (...) {
            // A frame the channel refused is dropped; the next one may still go.
        }
    }
}

void SessionModel::handleTerminalFrame(const TerminalFrame& frame) {
    const auto message = wire::decodeCase(frame);
    if (!message || message->name != "permission") return;
    const auto& fields = message->fields;
    const bool allowed = fields.value("_0", false);
    if (!allowed) {
        remoteAttachmentLimit = 1;
    } else if (auto maximum = fields.find("maximumAttachments"); maximum != fields.end() && maximum->is_number_integer()) {
        remoteAttachmentLimit = int(std::clamp<std::int64_t>(maximum->get<std::int64_t>(), 1, 20));
    } else {
        remoteAttachmentLimit = fields.value("supportsSplit", false) ? 2 : 1;
    }
}

void SessionModel::applyTerminalPermissions() {
    // The people and device permissions decide what a peer may use; they come with that work, and until
    // then no permission is granted to a peer.
}

void SessionModel::sendTerminalPermission() {
    wire::Json fields = {{"_0", allowRemoteTerminal.get()},
                         {"allowsInput", allowRemoteTerminalInput},
                         {"supportsSplit", true},
                         {"maximumAttachments", 20}};
    if (authenticatedTerminalPeer() && transport::isEnabled(ConnectionRoute::apns, *cloudPreferences_))
        fields["supportsAlerts"] = true;
    sendTerminalFrame(wire::encodeCase("permission", std::move(fields)));
}

void SessionModel::detachHostedTerminal(const Uuid& attachment) { std::erase(hostedTerminals, attachment); }

// --- people and permissions ----------------------------------------------------------------------------------

void SessionModel::reloadTerminalPeople() {}

std::set<std::string> SessionModel::listedTerminalDeviceIDs() const {
    if (auto owner = deviceListOwner.lock()) return owner->listedTerminalDeviceIDs();
    return {};
}

void SessionModel::refreshListedTerminalDevices(const std::set<std::string>& fingerprints) { (void)fingerprints; }

void SessionModel::renameTerminalDevice(const std::string& fingerprint, const std::string& name) {
    (void)fingerprint;
    (void)name;
}

void SessionModel::endPersonalPairing() { personalPairing.set(std::nullopt); }

}  // namespace vexa::session
