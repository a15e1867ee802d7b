// The transport's data-channel sends, its statistics, and what it tells the peer of this device: its
// name and, when asked, its LAN addresses.

#include "base/display_name.h"
#include "base/notification_center.h"
#include "base/settled.h"
#include "base/strings.h"
#include "transport/selected_ice_host_lookup.h"
#include "transport/transport_tasks.h"

namespace vexa::transport {

namespace requests = platform::webrtc::requests;

// --- coroutines ---------------------------------------------------------------------------------------------------

// Sent, or dropped because the channel is closing, not yet open or went away; refused while it buffers too much.
Task<bool> Transport::Tasks::sendTerminal(Task<calls::Answer> call) {
    // The answer sorts three ways: sent gives true, busy becomes an exception so that the caller
    // can tell congestion from loss, and any other result gives false.
    const auto answer = co_await std::move(call);
    using platform::webrtc::SendResult;
    const auto sent = LinkClient::sendResultOf(answer);
    if (sent == SendResult::busy) throw TerminalSendError(TerminalSendFailure::congested);
    co_return sent == SendResult::sent;
}

// True only when the link answers that the reopening was requested. An answer of another type
// leaves the pointer null and counts as false, just like any other reopen value.
Task<bool> Transport::Tasks::reopenTerminalChannel(Task<calls::Answer> call) {
    const auto answer = co_await std::move(call);
    const auto* reopen = std::get_if<platform::webrtc::TerminalReopen>(&answer);
    const bool requested = reopen && *reopen == platform::webrtc::TerminalReopen::requested;
    co_return requested;
}

// Runs after a trip through the main loop, so a new connection may have begun meanwhile. The
// generation check keeps this close from hitting that connection's terminal channel.
Task<void> Transport::Tasks::closeTerminalChannelIfCurrent(Weak weak, std::int64_t generation) {
    auto self = weak.lock();
    if (!self || self->generation() != generation) co_return;
    auto task = self->closeTerminalChannel(false);
    // The strong reference goes before the wait, so a suspended task doesn't keep the Transport
    // alive. The other coroutines here do the same.
    self.reset();
    co_await std::move(task);
}

// Requests the engine's report, decodes it against the previous sample and, when detailed, fills
// in local addresses and may prompt the peer for its own. Throws CancellationError once the
// Transport is gone or its statistics session has changed.
Task<ConnectionStatistics> Transport::Tasks::connectionStatistics(Weak weak,
                                                                  std::optional<ConnectionStatistics> previous,
                                                                  bool detailed) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    const auto session = self->statisticsSessionID_;
    auto call = calls::text(self->client_->request(requests::Statistics{}));
    self.reset();
    const auto text = co_await std::move(call);
    // Called again after every wait, because the owner can release the Transport or start another
    // session while the coroutine is suspended. The reference it returns should not be held across
    // a wait.
    const auto current = [&]() -> std::shared_ptr<Transport> {
        auto t = weak.lock();
        if (!t || t->statisticsSessionID_ != session) throw CancellationError();
        return t;
    };
    co_await checkCancellation();
    current();
    auto sample = ConnectionStatistics::decode(text, session, previous);
    // A plain sample ends here, with no address lookup and no message to the peer.
    if (!detailed) co_return sample;

    // A host candidate may carry a name instead of an address. If the lookup finds nothing, the
    // reported value stays.
    if (sample.bothDirectUDP() && sample.localCandidate->address && sample.localCandidate->candidateType == "host") {
        auto lookup = current()->addresses_.resolveSelectedHost(*sample.localCandidate->address);
        if (auto resolved = co_await std::move(lookup)) sample.localCandidate->address = *resolved;
    }
    co_await checkCancellation();
    self = current();
    self->addresses_.describeLocalSide(sample, self->hotspotAddresses_);
    // The peer is asked only while this side shares its display name. The sample is not touched
    // after the request, so the caller gets it without whatever the request brings, and a failed
    // request doesn't fail the statistics.
    if (!(self->deviceNameChanges_ && sample.needsPeerLANAddresses())) co_return sample;
    auto ask = calls::ignoringFailures(self->client_->request(requests::RequestLANAddresses{}));
    self.reset();
    co_await std::move(ask);
    co_await checkCancellation();
    current();
    co_return sample;
}

// Asks the link which local host the connection selected, resolves it if needed, then replies
// under the same requestID. It gives up silently if the generation has moved on or name sharing
// has stopped, checked at the start and again before replying.
Task<void> Transport::Tasks::answerLANAddressRequest(Weak weak, std::string requestID, std::int64_t generation) {
    const auto live = [&]() -> std::shared_ptr<Transport> {
        auto t = weak.lock();
        return (t && t->generation() == generation && t->deviceNameChanges_) ? t : nullptr;
    };
    auto self = live();
    if (!self) co_return;
    auto call = calls::text(self->client_->request(requests::LocalLANSelection{requestID}));
    self.reset();
    // Without the connection's selection the addresses are shared all the same.
    const auto asked = co_await settled(std::move(call));
    // Cancellation still ends the task. Other failures become an empty selection, which skips the
    // lookup below.
    if (asked.failedWith<CancellationError>()) std::rethrow_exception(asked.error);
    const std::string selection = asked ? *asked : std::string();
    std::optional<std::string> selected;
    self = weak.lock();
    if (!selection.empty() && self && self->generation() == generation) {
        // An mDNS name has to be resolved before it can be compared with the addresses to share; a
        // literal address is used as it stands.
        if (mdnsCandidateName(selection)) {
            auto lookup = self->addresses_.resolveSelectedHost(selection);
            self.reset();
            selected = co_await std::move(lookup);
        } else {
            selected = selection;
        }
    }
    self = live();
    if (!self) co_return;
    const auto addresses = self->addresses_.addressesToShare(self->hotspotAddresses_, selected);
    requests::ReplyLANAddresses answer{requestID, addresses, std::nullopt, std::nullopt};
    // The selected pair is filled in only if the resolved address is in the shared list. If name N
    // resolves to A and the list holds A, the reply carries N and A; if not, both stay empty and
    // the list goes out alone.
    if (!selection.empty() && selected && std::find(addresses.begin(), addresses.end(), *selected) != addresses.end()) {
        answer.selectedHost = selection;
        answer.selectedIP = *selected;
    }
    auto reply = calls::ignoringFailures(self->client_->request(std::move(answer)));
    self.reset();
    co_await std::move(reply);
}

Task<void> Transport::Tasks::shareCurrentDisplayName(Weak weak, std::int64_t generation) {
    auto self = weak.lock();
    if (!self || self->generation() != generation || !self->deviceNameChanges_) co_return;
    auto send = self->sendDisplayName(deviceDisplayName());
    self.reset();
    // A failed send is dropped, since nobody awaits this task. The name is read anew at each run,
    // so the next change sends the current one.
    try {
        co_await std::move(send);
    } catch (...) {}
}

// --- data-channel sends -------------------------------------------------------------------------------------------

Task<bool> Transport::sendTerminal(TerminalFrame frame) {
    // The failure arrives through the returned task, as the link's own failures do, and nothing
    // reaches the link.
    if (!frame.isValid()) {
        return calls::failing<bool>(TransportError(localized("terminal.data.invalid")));
    }
    return Tasks::sendTerminal(client_->request(requests::SendTerminal{encodeTerminalFrame(frame)}));
}

Task<void> Transport::closeTerminalChannel(bool allowRecovery) {
    // With no engine ready there is nothing to close, so the task simply completes. Failures of
    // the request are swallowed too.
    if (!ready()) return calls::ignoringFailures(calls::nothing());
    return calls::ignoringFailures(client_->request(requests::CloseTerminal{allowRecovery}));
}

// After an unreadable terminal frame, once the event's handling is over.
void Transport::closeTerminalChannelSoon() {
    MainLoop::post([weak = weak_from_this(), generation = generation()] {
        spawn(Tasks::closeTerminalChannelIfCurrent(weak, generation));
    });
}

Task<bool> Transport::reopenTerminalChannel() {
    return Tasks::reopenTerminalChannel(client_->request(requests::ReopenTerminal{}));
}

Task<ConnectionStatistics> Transport::connectionStatistics(std::optional<ConnectionStatistics> previous,
                                                           bool detailed) {
    return Tasks::connectionStatistics(weak_from_this(), std::move(previous), detailed);
}

// --- what the peer is told of this device ----------------------------------------------------------------------

void Transport::startSharingDisplayName() {
    // The subscription doubles as the flag that sharing is on, so a second call neither subscribes
    // nor sends again.
    if (deviceNameChanges_) return;
    const auto generation = this->generation();
    std::weak_ptr<Transport> weak = weak_from_this();
    deviceNameChanges_ = defaults_->notifications().observe(
        kDeviceDisplayNameDidChange, nullptr,
        [weak, generation](const Notification&) { spawn(Tasks::shareCurrentDisplayName(weak, generation)); });
    // Must follow the assignment above: the task returns without sending while deviceNameChanges_
    // is empty.
    spawn(Tasks::shareCurrentDisplayName(weak, generation));
}

Task<void> Transport::sendDisplayName(std::string name) {
    const auto cleaned = sanitizedDisplayName(name);
    if (!cleaned) return calls::failingVoid(TransportError(localized("device.name.empty")));
    return calls::discard(client_->request(requests::SendDisplayName{*cleaned}));
}

void Transport::answerLANAddressRequest(std::string requestID) {
    spawn(Tasks::answerLANAddressRequest(weak_from_this(), std::move(requestID), generation()));
}

}  // namespace vexa::transport
