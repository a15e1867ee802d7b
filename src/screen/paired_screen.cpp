/*
 * Runs one screen on a transport that belongs to a longer-lived session, from an already connected
 * start to a single end. The two factories gather the session's figures and pass them to create(),
 * which fills the fields before it switches the screen on. From then on the ScreenSession asks for
 * that state through callbacks and reports its end through the same route. Both stop() and a
 * failure run through finish(), which tears the screen down, leaves the transport open and tells
 * the owner last.
 */
#include "screen/paired_screen.h"

#include "base/debug_log.h"
#include "files/session/file_sharing_policy.h"
#include "session/feature_host.h"
#include "session/session_transport.h"

namespace vexa::screen {

using ScreenPhase = ScreenSession::ConnectionPhase;

// The screen session reads this through `this`; the destructor detaches it before this goes.
PairedScreen::PairedScreen(std::shared_ptr<transport::Transport> transport, bool isHost,
                           ScreenSession::Environment environment)
    : transport_(std::move(transport)),
      isHost_(isHost),
      screen_(ScreenSession::create(
          std::move(environment),
          {.connected = [this] { return connected_; },
           .isHost = [this] { return isHost_; },
           .transport = [this] { return transport_; },
           .generation = [this] { return generation_; },
           .showError = [this](std::optional<std::string> message) { screen_->connection.errorMessage.set(message); },
           .finish = [this](std::optional<std::string> message) { finish(std::move(message)); },
           .stop = [this] { stop(); }})) {}

std::shared_ptr<PairedScreen> PairedScreen::create(Session session, ScreenSession::Environment environment) {
    // The constructor is private, so make_shared cannot reach it. Shared ownership matters:
    // finish() locks a weak pointer to this object.
    std::shared_ptr<PairedScreen> made(
        new PairedScreen(std::move(session.transport), session.isHost, std::move(environment)));
    auto& m = *made;
    auto& screen = *m.screen_;
    screen.setRegisteredScreen(session.screenID, std::move(session.receivedFileCheck));
    m.onEnd_ = std::move(session.onEnd);
    m.connectedAt_ = session.connectedAt;
    m.signalingKeys_ = std::move(session.signalingKeys);
    // Set before the phase changes, so whatever reacts to the phase already reads `connected` as
    // true.
    m.connected_ = true;
    screen.connection.phase.set(ScreenPhase::connected);
    screen.applyVideoPreference(session.preference);
    // Its availability is implied and it has no handshake: it hears only the screen's channels.
    screen.observeChannels(m.transport_);
    screen.setUpMedia();
    // The control channel opened with the session's connection, before this screen was asked for.
    if (m.transport_->guest().controlAvailable()) screen.handleControlAvailable(true);
    if (m.isHost_) screen.observeQualitySettings();
    return made;
}

namespace {

// A screen on the session's own peer connection; none for a transport of another kind.
std::optional<PairedScreen::Session> sessionOf(session::FeatureHost& host, const Uuid& id,
                                               const protocol::ScreenVideoPreference& preference) {
    const auto& bridge = host.transport();
    auto connection = bridge ? bridge->connection() : nullptr;
    if (!connection) return std::nullopt;
    PairedScreen::Session session;
    session.transport = std::move(connection);
    session.screenID = id;
    session.preference = preference;
    session.connectedAt = host.connectedAt();
    session.signalingKeys = host.signalingKeys();
    // Held weakly, so the screen does not keep the host alive. Once the host is gone the answer is
    // true, and received files are still checked.
    session.receivedFileCheck = [weak = host.weakHost()] {
        auto h = weak.lock();
        return h ? files::checksReceivedFiles(*h) : true;
    };
    return session;
}

}  // namespace

RegisteredScreenFactory PairedScreen::viewerFactory(ScreenSession::Environment environment) {
    using Made = std::shared_ptr<RegisteredScreen>;
    // The environment is copied into the factory and again for each screen, so one factory can
    // make several.
    return [environment](session::FeatureHost& host, const Uuid& id,
                         const protocol::ScreenVideoPreference& preference) -> Made {
        auto session = sessionOf(host, id, preference);
        if (!session) return nullptr;
        // Only this screen's slot: a newer screen of the session stays.
        session->onEnd = [weak = host.weakHost(), id] {
            auto h = weak.lock();
            // The viewer is looked up when the screen ends; if the host or that feature has gone
            // by then, there is no slot to hand back.
            if (auto viewer = h ? session::featureOf<PeerScreenViewer>(*h) : nullptr) viewer->screenEnded(id);
        };
        return create(std::move(*session), environment);
    };
}

HostedScreenFactory PairedScreen::hostFactory(ScreenSession::Environment environment) {
    using Made = std::shared_ptr<HostedScreen>;
    return [environment](session::FeatureHost& host, HostedScreenRequest request) -> Made {
        auto session = sessionOf(host, request.id, request.preference);
        if (!session) return nullptr;
        session->isHost = true;
        // Moved out only after the id and preference were read. When there is no connection the
        // factory returns before this, and the request's onEnd is not called.
        session->onEnd = std::move(request.onEnd);
        return create(std::move(*session), environment);
    };
}

// screen() and session() hand out shared pointers, so the ScreenSession can outlive this object
// while its callbacks hold a plain `this`.
PairedScreen::~PairedScreen() { screen_->detach(); }

void PairedScreen::startCapture(std::uint32_t display) {
    screen_->startSharing(display, GuestScreenCaptureEnvironment::live());
}

// May be called again after the end: the log line then says phase=ended and the teardown runs once
// more, but onEnd_ is already empty, so the owner hears nothing new.
void PairedScreen::finish(std::optional<std::string> message) {
    auto keep = weak_from_this().lock();  // the end's receiver may let go of this
    if (message && transport_)
        transport_->log(std::string("connection.guest.failed phase=") + (connected_ ? "connected" : "ended"), *message);
    auto& screen = *screen_;
    screen.leaveViews();
    // Raised before the teardown below, so work that remembered the old number no longer matches.
    ++generation_;
    connectedAt_.reset();
    signalingKeys_.reset();
    connected_ = false;
    screen.connection.phase.set(ScreenPhase::ended);
    screen.endControl();
    screen.endMediaState();
    screen.connection.errorMessage.set(std::move(message));
    screen.endMedia();
    // The transport is the session's and stays open.
    if (auto onEnd = std::exchange(onEnd_, nullptr)) onEnd();
}

void PairedScreen::stop() {
    // finish() clears this flag, so a stop during or after the end does nothing.
    if (!connected_) return;
    DebugLogStore::log(isHost_ ? "host.session.local-stop" : "viewer.session.local-stop");
    finish();
}

}  // namespace vexa::screen
