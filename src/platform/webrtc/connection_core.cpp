#include "platform/webrtc/connection_core.h"

#include <glib.h>

#include <chrono>
#include <utility>
#include <variant>

#include "base/debug_log.h"
#include "base/overloaded.h"

namespace vexa::platform::webrtc {

namespace {

using control::Feature;

const char* featureLabel(Feature feature) { return feature == Feature::files ? fileLabel : browserLabel; }

// Runs f once on the main context after `delay`.
void runAfter(std::chrono::milliseconds delay, std::function<void()> f) {
    auto* heap = new std::function<void()>(std::move(f));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

double monotonicMilliseconds() { return static_cast<double>(g_get_monotonic_time()) / 1000.0; }

}  // namespace

void ConnectionCore::peerMessage(PeerMessage message) {
    if (!ended_ && events_.message) events_.message(std::move(message));
}

void ConnectionCore::usable(const std::string& label, bool usable) {
    if (!ended_ && events_.channelChanged) events_.channelChanged(label, usable);
}

void ConnectionCore::deliver(const char* label, std::string bytes) {
    if (!ended_ && events_.received) events_.received(label, std::move(bytes));
}

void ConnectionCore::report(ConnectionState state, const std::string& detail, bool networkInterrupted) {
    if (ended_) return;
    if (events_.stateChanged) events_.stateChanged(state, detail, networkInterrupted);
    if (state == ConnectionState::failed || state == ConnectionState::disconnected) ended_ = true;
}

void ConnectionCore::describe(std::string localDescription) {
    localSDP_ = std::move(localDescription);
    if (auto done = std::exchange(describing_, nullptr)) done(Answer(localSDP_));
}

void ConnectionCore::failDescription(const std::string& error) {
    if (auto done = std::exchange(describing_, nullptr)) done(Refusal{error});
}

// --- channels

ConnectionCore::ChannelState* ConnectionCore::channelState(const std::string& label) {
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : &it->second;
}

bool ConnectionCore::isOpen(const std::string& label) const {
    auto it = channels_.find(label);
    return it != channels_.end() && it->second.open;
}

void ConnectionCore::channelRegistered(const std::string& label, bool replaced) {
    auto& state = channels_[label];
    if (replaced) {
        for (auto& [text, done] : std::exchange(state.waiting, {})) done(SendResult::interrupted);
    }
    state.open = false;
    state.closing = false;
    state.closed = false;
    // A channel made after its low threshold was asked for gets it too.
    if (const auto it = lowWatches_.find(label); it != lowWatches_.end()) applyLowThreshold(label, it->second.threshold);
}

void ConnectionCore::channelOpened(const std::string& label) {
    auto* state = channelState(label);
    if (!state || state->open || state->closing) return;
    state->open = true;
    if (label == controlLabel) {
        reportConnected();
    } else if (label == terminalLabel) {
        auto waiting = std::exchange(state->waiting, {});
        usable(terminalLabel, true);
        for (auto& [text, done] : waiting) done(sendOn(terminalLabel, text) ? SendResult::sent : SendResult::closed);
    } else if (label == videoLabel) {
        videoChannelChanged();
    } else if (label == guestLabel) {
        usable(guestLabel, true);
    } else if (label == fileLabel || label == browserLabel) {
        checkReady(label == fileLabel ? Feature::files : Feature::browser);
    }
}

void ConnectionCore::channelClosed(const std::string& label) {
    auto* state = channelState(label);
    if (!state || state->closed) return;
    const bool wasOpen = state->open;
    for (auto& [text, done] : std::exchange(state->waiting, {})) done(SendResult::interrupted);
    state->open = false;
    state->closed = true;
    if (label == controlLabel) {
        if (connected_) report(ConnectionState::disconnected);
    } else if (label == terminalLabel) {
        if (wasOpen) usable(terminalLabel, false);
    } else if (label == fileLabel) {
        if (files_.close()) usable(fileLabel, false);
    } else if (label == browserLabel) {
        if (browser_.close()) usable(browserLabel, false);
    } else if (label == videoLabel) {
        videoChannelChanged();
    } else if (label == guestLabel) {
        if (wasOpen) usable(guestLabel, false);
    }
}

void ConnectionCore::forgetChannels() {
    auto channels = std::exchange(channels_, {});
    for (auto& [label, state] : channels)
        for (auto& [text, done] : state.waiting) done(SendResult::interrupted);
}

void ConnectionCore::closeChannels() {
    for (auto& [label, state] : channels_) {
        state.closing = true;
        for (auto& [text, done] : std::exchange(state.waiting, {})) done(SendResult::interrupted);
    }
    closeEveryChannel();
}

std::optional<std::string> ConnectionCore::refusal(const std::string& text) const {
    // webrtcbin closes a channel on an empty message, so none is ever sent.
    if (text.empty()) return "transport.message.empty";
    const auto maximum = messageLimit();
    if (maximum && text.size() > maximum) return "transport.message.too.large (" + std::to_string(maximum) + ")";
    return std::nullopt;
}

namespace {

SendResult refusalOf(const std::string& text, std::uint64_t limit) {
    if (text.empty()) return SendResult::empty;
    if (limit && text.size() > limit) return SendResult::tooLarge;
    return SendResult::sent;
}

}  // namespace

SendResult ConnectionCore::send(const std::string& label, const std::string& text) {
    const auto* state = channelState(label);
    if (!state || !state->open || state->closing) return SendResult::closed;
    if (const auto refused = refusalOf(text, messageLimit()); refused != SendResult::sent) return refused;
    if (!transmit(label, text)) return SendResult::closed;
    sentBytes_ += text.size();
    return SendResult::sent;
}

SendResult ConnectionCore::sendBatch(const std::string& label, const std::vector<std::string>& texts,
                                     std::uint64_t budget) {
    const auto* state = channelState(label);
    if (!state || !state->open || state->closing) return SendResult::closed;
    const auto limit = messageLimit();
    for (const auto& text : texts)
        if (const auto refused = refusalOf(text, limit); refused != SendResult::sent) return refused;
    if (buffered(label) > budget) return SendResult::busy;
    for (const auto& text : texts)
        if (const auto sent = send(label, text); sent != SendResult::sent) return sent;
    return SendResult::sent;
}

void ConnectionCore::reportBufferedLow(const std::string& label, std::uint64_t threshold, std::function<void()> low) {
    lowWatches_[label] = {threshold, std::move(low)};
    applyLowThreshold(label, threshold);
}

void ConnectionCore::bufferedLow(const std::string& label) {
    if (ended_) return;
    const auto it = lowWatches_.find(label);
    if (it == lowWatches_.end() || !it->second.low) return;
    auto low = it->second.low;  // it may replace itself
    low();
}

// --- the terminal channel

void ConnectionCore::sendTerminal(const std::string& text, std::uint64_t congestedBytes, TerminalDone done) {
    auto* state = channelState(terminalLabel);
    if (!state || state->closing || state->closed) return done(SendResult::closed);
    if (!state->open) {
        // A channel just created is not even connecting yet.
        if (channelEnding(terminalLabel)) return done(SendResult::closed);
        state->waiting.emplace_back(text, std::move(done));
        return;
    }
    if (const auto refused = refusalOf(text, messageLimit()); refused != SendResult::sent) return done(refused);
    if (buffered(terminalLabel) > congestedBytes) return done(SendResult::busy);
    done(send(terminalLabel, text));
}

void ConnectionCore::closeTerminal(bool allowRecovery) {
    terminalRecoveryAllowed_ = allowRecovery;
    auto* state = channelState(terminalLabel);
    if (!state || state->closed || state->closing) return;
    // Until the engine reports the close the channel takes no text that would be dropped there; an
    // engine may never report the close of a channel closed while opening, so the frames that waited
    // for it are answered now.
    state->closing = true;
    for (auto& [waitingText, waitingDone] : std::exchange(state->waiting, {})) waitingDone(SendResult::interrupted);
    closeChannel(terminalLabel);
}

TerminalReopen ConnectionCore::reopenTerminal() {
    if (!connected_ || !terminalRecoveryAllowed_) return TerminalReopen::refused;
    if (isOpen(terminalLabel)) return TerminalReopen::open;
    return openChannel(terminalLabel, Reliability::reliable) ? TerminalReopen::requested : TerminalReopen::refused;
}

// --- the selected pair and the statistics

SelectedPair ConnectionCore::samplePair() {
    auto pair = currentPair();
    if (pair.local) selectedLocal_ = pair.local;
    if (pair.remote) selectedRemote_ = pair.remote;
    return pair;
}

std::string ConnectionCore::connectedRoute() {
    samplePair();
    return selectedLocal_ && selectedLocal_->candidateType ? *selectedLocal_->candidateType : std::string("direct");
}

std::optional<std::string> ConnectionCore::localLANSelection() {
    samplePair();
    if (selectedLocal_) return selectedLocal_->address;
    return std::nullopt;
}

void ConnectionCore::tick() {
    if (ended_ || !connected_) return;
    endIfPeerSilent();
    if (ended_) return;
    sendControl(control::Ping{monotonicMilliseconds()});
    samplePair();
    sendControl(control::Report{selectedLocal_, selectedRemote_});
}

ConnectionStatistics ConnectionCore::statistics() {
    Statistics s;
    s.pair = samplePair();
    s.states = currentStates();
    s.peerSelectedLocal = peerLocal_;
    s.peerObservedLocal = peerRemote_;
    s.remoteLANAddresses = remoteLAN_;
    s.localSDP = localSDP_;
    s.remoteSDP = remoteSDP_;
    s.roundTripSeconds = roundTripSeconds_;
    s.sentBytes = sentBytes_;
    s.receivedBytes = receivedBytes_;
    s.nowMilliseconds = monotonicMilliseconds();
    return s;
}

// --- events and control

bool ConnectionCore::ready(requests::Feature feature) const {
    return gate(feature == requests::Feature::files ? Feature::files : Feature::browser).ready();
}

void ConnectionCore::enable(Feature feature) {
    gate(feature).enableLocally();
    sendControl(control::Enable{feature});
    checkReady(feature);
}

void ConnectionCore::checkReady(Feature feature) {
    auto& g = gate(feature);
    if (!g.open(isOpen(featureLabel(feature)))) return;
    const char* label = featureLabel(feature);
    usable(label, true);
    for (auto& frame : g.takePending()) deliver(label, std::move(frame));
}

void ConnectionCore::reportConnected() {
    if (connected_ || !isOpen(controlLabel)) return;
    connected_ = true;
    lastHeard_ = g_get_monotonic_time();
    // Enables asked for before the control channel opened reach the peer now.
    if (files_.enabledLocally()) sendControl(control::Enable{Feature::files});
    if (browser_.enabledLocally()) sendControl(control::Enable{Feature::browser});
    report(ConnectionState::connected, connectedRoute());
    for (auto feature : {Feature::files, Feature::browser}) checkReady(feature);
}

void ConnectionCore::connectionStateChanged(const std::string& state) {
    if (state == "connecting") {
        if (reportedConnecting_) return;
        reportedConnecting_ = true;
        report(ConnectionState::connecting);
    } else if (state == "failed") {
        report(ConnectionState::failed, "transport.connection.failed", connected_);
    } else if (state == "closed") {
        if (connected_) report(ConnectionState::disconnected);
    }
}

void ConnectionCore::received(const std::string& label, std::string text) {
    if (ended_) return;
    lastHeard_ = g_get_monotonic_time();
    receivedBytes_ += text.size();
    if (label == controlLabel) return onControl(text);
    if (label == terminalLabel) return deliver(terminalLabel, std::move(text));
    if (label == guestLabel || label == mediaLabel) {
        if (auto message = peer::decode(label, text)) peerMessage(std::move(*message));
        return;
    }
    if (label != fileLabel && label != browserLabel) return;
    const auto feature = label == fileLabel ? Feature::files : Feature::browser;
    auto& g = gate(feature);
    if (g.ready()) return deliver(featureLabel(feature), std::move(text));
    // The peer's enable is still on its way on the control channel.
    if (g.keep(std::move(text)) == ChannelGate::Kept::droppedFirst)
        DebugLogStore::log(std::string("transport.frames.dropped channel=") + label + " reason=peer.not.ready");
}

void ConnectionCore::endIfPeerSilent() {
    if (!connected_ || ended_ || g_get_monotonic_time() - lastHeard_ < silenceLimitMicroseconds) return;
    DebugLogStore::log("transport.peer.silent");
    connectionStateChanged("failed");
}

void ConnectionCore::onControl(const std::string& text) {
    auto message = control::decode(text);
    if (!message) return;
    std::visit(Overloaded{
                   [&](const control::Enable& m) {
                       gate(m.feature).enabledByPeer();
                       checkReady(m.feature);
                   },
                   [&](control::Exchange& m) { peerMessage(std::move(m)); },
                   [&](control::DisplayName& m) { peerMessage(std::move(m)); },
                   [&](control::LANRequest& m) { peerMessage(std::move(m)); },
                   [&](const control::LANReply& m) { remoteLAN_ = m.addresses; },
                   [&](const control::Ping& m) { sendControl(control::Pong{m.milliseconds}); },
                   [&](const control::Pong& m) {
                       const double now = monotonicMilliseconds();
                       if (now >= m.milliseconds && now - m.milliseconds < 60'000)
                           roundTripSeconds_ = (now - m.milliseconds) / 1000.0;
                   },
                   [&](const control::Report& m) {
                       if (m.local) peerLocal_ = m.local;
                       if (m.remote) peerRemote_ = m.remote;
                   },
                   [&](const control::Bye&) { report(ConnectionState::disconnected); },
                   [&](control::Media& m) { peerMessage(std::move(m)); },
               },
               *message);
}

void ConnectionCore::close(std::function<void()> closed) {
    // Only a peer still connected answers the closes; one that failed or said goodbye first does not.
    const bool answering = connected_ && !ended_;
    sendControl(control::Bye{});
    ended_ = true;
    // The goodbye, then every channel's close, leave on the engine's own threads, and a close is through
    // only once the peer has reset its side of the stream too: a round trip each, one reset request after
    // another. On a busy machine that outlasts any fixed wait, and a teardown before it drops what is still
    // on its way, so the peer sees its channels stay open. So the teardown waits for the closes. A peer
    // that never answers is given up on after `closeLimit`: SCTP sends a lost packet again only after its
    // retransmission timeout, a second at least and three before a round trip was measured, and the closes
    // take that at most once over with a few round trips on a loaded machine; a caller waiting to start
    // again, or a program exiting, waits no longer for a peer that is gone.
    const gint64 until = g_get_monotonic_time() + (answering ? closeLimitMicroseconds : 1'000'000);
    auto finish = std::make_shared<std::function<void()>>();
    *finish = [weakFinish = std::weak_ptr<std::function<void()>>(finish), self = keepAlive(), until,
               closed = std::move(closed), channelsClosing = false]() mutable {
        const bool inTime = g_get_monotonic_time() < until;
        auto again = [&] {
            if (auto next = weakFinish.lock()) runAfter(std::chrono::milliseconds(20), [next] { (*next)(); });
        };
        if (self->buffered(controlLabel) > 0 && inTime) return again();
        // Then every channel closes, so a peer that reads no goodbye still sees the connection end.
        if (!channelsClosing) {
            channelsClosing = true;
            self->closeChannels();
        }
        if (!self->channelsClosed() && inTime) return again();
        if (!inTime) DebugLogStore::log("transport.close.unanswered");
        self->teardown();
        if (auto done = std::exchange(closed, nullptr)) done();
    };
    runAfter(std::chrono::milliseconds(100), [finish] { (*finish)(); });
}

}  // namespace vexa::platform::webrtc
