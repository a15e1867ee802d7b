#include "platform/webrtc/connection_core.h"

#include <glib.h>

#include <chrono>
#include <utility>
#include <variant>

#include "base/debug_log.h"

namespace vexa::platform::webrtc {

namespace {

using control::Feature;

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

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

void ConnectionCore::emit(const std::string& event, PageBody fields) {
    if (ended_) return;
    fields["token"] = token_;
    fields["event"] = event;
    if (emit_) emit_(std::move(fields));
}

void ConnectionCore::end(const std::string& event, PageBody fields) {
    if (ended_) return;
    emit(event, std::move(fields));
    ended_ = true;
}

void ConnectionCore::enable(Feature feature) {
    gate(feature).enableLocally();
    sendControl(control::Enable{feature});
    checkReady(feature);
}

void ConnectionCore::checkReady(Feature feature) {
    auto& g = gate(feature);
    if (!g.open(isOpen(featureLabel(feature)))) return;
    const bool files = feature == Feature::files;
    emit(files ? "fileReady" : "browserReady");
    for (auto& frame : g.takePending()) emit(files ? "fileFrame" : "browserFrame", {{"value", std::move(frame)}});
}

void ConnectionCore::reportConnected() {
    if (connected_ || !isOpen(controlLabel)) return;
    connected_ = true;
    lastHeard_ = g_get_monotonic_time();
    // Enables asked for before the control channel opened reach the peer now.
    if (files_.enabledLocally()) sendControl(control::Enable{Feature::files});
    if (browser_.enabledLocally()) sendControl(control::Enable{Feature::browser});
    emit("connected", {{"value", connectedRoute()}});
    for (auto feature : {Feature::files, Feature::browser}) checkReady(feature);
}

void ConnectionCore::connectionStateChanged(const std::string& state) {
    if (state == "connecting") {
        if (reportedConnecting_) return;
        reportedConnecting_ = true;
        emit("connecting");
    } else if (state == "failed") {
        end("failed", {{"value", std::string("transport.connection.failed")}, {"networkInterrupted", connected_}});
    } else if (state == "closed") {
        if (connected_) end("disconnected");
    }
}

void ConnectionCore::received(const std::string& label, std::string text) {
    if (ended_) return;
    lastHeard_ = g_get_monotonic_time();
    receivedBytes_ += text.size();
    if (label == controlLabel) return onControl(text);
    if (label == terminalLabel) return emit("terminal", {{"value", std::move(text)}});
    if (label == guestLabel || label == mediaLabel) {
        if (auto message = guest::decode(label, text)) emit(message->first, std::move(message->second));
        return;
    }
    if (label != fileLabel && label != browserLabel) return;
    const auto feature = label == fileLabel ? Feature::files : Feature::browser;
    auto& g = gate(feature);
    if (g.ready()) return emit(feature == Feature::files ? "fileFrame" : "browserFrame", {{"value", std::move(text)}});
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
                   [&](const control::Exchange& m) {
                       emit("message", {{"value", m.text}});
                   },
                   [&](const control::DisplayName& m) {
                       emit("peerDisplayName", {{"value", m.name}});
                   },
                   [&](const control::LANRequest& m) {
                       emit("lanAddressesRequested", {{"value", m.id}});
                   },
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
                   [&](const control::Bye&) { end("disconnected"); },
                   [&](const control::Media& m) { onMedia(m); },
               },
               *message);
}

void ConnectionCore::close(std::function<void()> closed) {
    sendControl(control::Bye{});
    ended_ = true;
    // The goodbye leaves on the engine's own threads: on a busy machine it can still sit in the
    // channel's buffer when a fixed wait is over, and tearing down then drops it unseen.
    const gint64 until = g_get_monotonic_time() + 1'000'000;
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
        self->teardown();
        if (auto done = std::exchange(closed, nullptr)) done();
    };
    runAfter(std::chrono::milliseconds(100), [finish] { (*finish)(); });
}

void ConnectionCore::describe(Statistics& s) const {
    s.peerSelectedLocal = peerLocal_;
    s.peerObservedLocal = peerRemote_;
    s.remoteLANAddresses = remoteLAN_;
    s.localSDP = localSDP_;
    s.remoteSDP = remoteSDP_;
    s.roundTripSeconds = roundTripSeconds_;
    s.sentBytes = sentBytes_;
    s.receivedBytes = receivedBytes_;
    s.nowMilliseconds = monotonicMilliseconds();
}

}  // namespace vexa::platform::webrtc
