// The terminal channel of a model: the send queue, the permission frame each side sends and takes, the
// terminals a peer attached to, and the people and devices a peer is checked against. No peer is
// granted a permission here; the listed devices are the owner's.
#include <algorithm>

#include "session/session_model.h"

namespace vexa::session {

using transport::ConnectionRoute;

// --- terminal channel --------------------------------------------------------------------------------------

void SessionModel::sendTerminalFrame(TerminalFrame frame) {
    terminal.queuedBytes += wire::dump(frame).size();
    terminal.outbox.push_back(std::move(frame));
    if (terminal.terminalWriter.isRunning()) return;
    terminal.terminalWriter = spawn(drainTerminalOutbox(weak_from_this()));
}

// Sends the queued frames in order while the channel is open; a closed channel keeps them queued.
Task<void> SessionModel::drainTerminalOutbox(std::weak_ptr<SessionModel> weak) {
    for (;;) {
        auto self = weak.lock();
        if (!self || !self->terminal.terminalChannelReady.get() || self->terminal.outbox.empty()) co_return;
        TerminalFrame frame = std::move(self->terminal.outbox.front());
        self->terminal.outbox.erase(self->terminal.outbox.begin());
        const std::size_t size = wire::dump(frame).size();
        self->terminal.queuedBytes -= std::min(self->terminal.queuedBytes, size);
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
        terminal.remoteAttachmentLimit = 1;
    } else if (auto maximum = fields.find("maximumAttachments");
               maximum != fields.end() && maximum->is_number_integer()) {
        terminal.remoteAttachmentLimit = int(std::clamp<std::int64_t>(maximum->get<std::int64_t>(), 1, 20));
    } else {
        terminal.remoteAttachmentLimit = fields.value("supportsSplit", false) ? 2 : 1;
    }
}

void SessionModel::applyTerminalPermissions() {
    // No permission is granted to a peer: the terminal stays closed to it.
}

void SessionModel::sendTerminalPermission() {
    wire::Json fields = {{"_0", terminal.allowRemoteTerminal.get()},
                         {"allowsInput", terminal.allowRemoteTerminalInput},
                         {"supportsSplit", true},
                         {"maximumAttachments", 20}};
    if (authenticatedTerminalPeer() && transport::isEnabled(ConnectionRoute::apns, *cloudPreferences_))
        fields["supportsAlerts"] = true;
    sendTerminalFrame(wire::encodeCase("permission", std::move(fields)));
}

void SessionModel::detachHostedTerminal(const Uuid& attachment) { std::erase(terminal.hostedTerminals, attachment); }

// --- people and permissions ----------------------------------------------------------------------------------

// The people a peer is checked against are the listed devices; there is nothing to reload.
void SessionModel::reloadTerminalPeople() {}

std::set<std::string> SessionModel::listedTerminalDeviceIDs() const {
    if (auto owner = deviceListOwner.lock()) return owner->listedTerminalDeviceIDs();
    return {};
}

// The listed devices are the registered ones: a connected peer adds nothing.
void SessionModel::refreshListedTerminalDevices(const std::set<std::string>& fingerprints) { (void)fingerprints; }

// The devices keep the names they were registered with.
void SessionModel::renameTerminalDevice(const std::string& fingerprint, const std::string& name) {
    (void)fingerprint;
    (void)name;
}

void SessionModel::endPersonalPairing() { personal.reset(); }

}  // namespace vexa::session
