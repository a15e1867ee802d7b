/*
 * Takes a guest connection from the start of its session through completion to teardown.
 * beginSession arms a deadline and a listener for the current generation; the listener passes
 * transport reports to the handlers, which lead to completeConnection, for a manual exchange only
 * after the peer has confirmed as well. Completion takes the keys out of the exchange, clears it,
 * starts the terminal session and then publishes the connected phase. Failures, a passed deadline,
 * a stop and a route switched off all go through finish, which moves the generation on so that
 * late callbacks and tasks find themselves outdated.
 */
#include "guest/guest_connection_model.h"

#include <algorithm>

#include "base/debug_log.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "guest/guest_exchange_text.h"
#include "guest/outgoing_guests.h"
#include "screen/peer_screen_viewer.h"
#include "session/guest_terminal.h"
#include "session/session_hooks.h"
#include "settings/connection_routes.h"
#include "transport/transport_errors.h"

namespace vexa::guest {

using transport::TransportEvent;
using Kind = TransportEvent::Kind;

namespace {

std::string expiredText() { return localized(identity::Failure::keyOf(identity::FailureCase::expired)); }

// The local shells a guest asks for, in the host's guest workspace while it exists. The workspace is
// made for the session these hooks belong to, so they reach it through a slot filled afterwards.
class WorkspaceHooks final : public session::SessionHooks {
public:
    using Slot = std::shared_ptr<std::weak_ptr<GuestTerminalWorkspace>>;
    // Until the slot is filled, and again once the workspace is gone, the lock gives null: the
    // calls then do nothing and createLocalTerminal answers none.
    explicit WorkspaceHooks(Slot workspace) : workspace_(std::move(workspace)) {}
    void prepareLocalTerminal() override {
        if (auto w = workspace_->lock()) w->ensureShell();
    }
    std::optional<Uuid> createLocalTerminal() override {
        auto w = workspace_->lock();
        return w ? w->createShell() : std::nullopt;
    }
    void closeLocalTerminal(const Uuid& tab) override {
        if (auto w = workspace_->lock()) w->closeTab(tab);
    }
    void endGuestTerminals() override {
        if (auto w = workspace_->lock()) w->closeAllTabs();
    }

private:
    Slot workspace_;
};

}  // namespace

// What one session hears of its transport, whether its terminal channel is open, and the exchange's part
// of the guest channel (the rest of the channels is the screen session's, the terminal's frames its
// terminal session's): handed on while the session is the model's current one.
class GuestConnectionModel::Listener final : public transport::TransportObserver,
                                             public transport::TerminalChannelObserver,
                                             public transport::GuestChannelObserver {
public:
    // The generation and `manual` are fixed here, so beginSession sets both on the model before
    // installCallbacks makes the listener.
    Listener(std::weak_ptr<GuestConnectionModel> model, std::int64_t generation, bool manual)
        : model_(std::move(model)), generation_(generation), manual_(manual) {}

    void transportEvent(const TransportEvent& event) override {
        if (auto m = current()) m->handleTransportEvent(event);
    }
    void peerDisplayNameReceived(const std::string& name) override {
        if (auto m = current()) m->handlePeerDisplayName(name);
    }
    void terminalChannelOpened() override {
        if (auto m = current()) m->exchange.terminalChannelReady = true;
    }
    void terminalChannelClosed() override {
        if (auto m = current()) m->exchange.terminalChannelReady = false;
    }
    void guestScreenAvailable(bool available) override {
        if (auto m = current()) m->screen_->handleScreenAvailability(available);
    }
    void guestManualPeerConfirmed() override {
        if (auto m = current(); m && manual_) m->handleManualPeerConfirmed();
    }

private:
    // The pointer returned keeps the model alive for the length of the callback, even if a handler
    // makes its last owner let go.
    std::shared_ptr<GuestConnectionModel> current() const {
        auto m = model_.lock();
        return m && m->generation_ == generation_ ? m : nullptr;
    }
    std::weak_ptr<GuestConnectionModel> model_;
    std::int64_t generation_;
    bool manual_;
};

std::string_view GuestConnectionModel::phaseName(Phase phase) {
    // Indexed by the value of the enum, so the names must keep the order of `Phase`: connecting
    // has the value 7 and picks the eighth name.
    static constexpr std::string_view names[] = {"idle",       "hostInvitation", "preparing",  "viewerOffer",
                                                 "hostApproval", "hostAnswer",   "viewerApproval", "connecting",
                                                 "connected",  "ended"};
    return names[static_cast<int>(phase)];
}

// --- state

void GuestConnectionModel::ExchangeState::reset() {
    // The identities are told to discard or finish before their pointers go. The phase, side,
    // method, error message and the three progress flags are left alone: completeConnection still
    // reads terminalChannelReady after this call, and beginSession clears the flags for the next
    // session.
    if (manualViewer) manualViewer->discard();
    if (manualHost) manualHost->discard();
    if (host) host->finish();
    if (viewer) viewer->finish();
    manualViewer.reset();
    manualHost.reset();
    host.reset();
    viewer.reset();
    pendingSDP.reset();
    expiresAt.reset();
    comparisonCode.set(std::nullopt);
    outboundCode.set("");
    requiresComparison.set(false);
    keyInvitation.set(std::nullopt);
}

void GuestConnectionModel::ConnectionState::reset() {
    // Leaves the transport, the terminal session and the workspace in place; finish deals with
    // those itself, as each has its own moment in the teardown.
    connectedAt.reset();
    signalingKeys.reset();
    peerDisplayName.set(std::nullopt);
}

// --- construction

GuestConnectionModel::GuestConnectionModel(std::shared_ptr<transport::Transport> transport)
    : GuestConnectionModel(std::move(transport), Environment{}) {}

namespace {

// The screen session's engines, on the model's store and clock.
screen::ScreenSession::Environment screenOf(const GuestConnectionModel::Environment& e) {
    // Works on a copy, whose own preferences and clock are overwritten by the model's.
    auto screen = e.screen;
    screen.preferences = e.preferences;
    screen.clock = e.clock;
    return screen;
}

}  // namespace

// The screen session reads the model through `this`; the destructor detaches it before the model goes.
GuestConnectionModel::GuestConnectionModel(std::shared_ptr<transport::Transport> transport, Environment environment)
    : screen_(screen::ScreenSession::create(
          screenOf(environment),
          {.connected = [this] { return phase.get() == Phase::connected; },
           .isHost = [this] { return isHost.get(); },
           .transport = [this] { return this->transport.get(); },
           .generation = [this] { return generation_; },
           .showError = [this](std::optional<std::string> message) { exchange.errorMessage.set(std::move(message)); },
           .finish = [this](std::optional<std::string> message) { finish(std::move(message)); },
           .stop = [this] { stop(); }})),
      environment_(std::move(environment)) {
    // The initialisers above depend on the member order: `screen_` is declared before
    // `environment_`, so screenOf reads the environment before it is moved from.
    connection.transport.set(std::move(transport));
    // One store and one clock for the exchange and the screen.
    environment_.preferences = screen_->preferences();
    environment_.clock = screen_->clock();
    auto& status = screen_->connection;
    using ScreenPhase = screen::ScreenSession::ConnectionPhase;
    // Phases other than connected and ended, idle and hostApproval for instance, all show as
    // opening. The observers refer into the screen session; their subscriptions are declared last
    // in the model and so are destroyed before its hold on that session.
    screenStatus_.push_back(phase.observeInitial([&status](Phase p) {
        status.phase.set(p == Phase::connected ? ScreenPhase::connected
                         : p == Phase::ended   ? ScreenPhase::ended
                                               : ScreenPhase::opening);
    }));
    screenStatus_.push_back(exchange.errorMessage.observeInitial(
        [&status](const std::optional<std::string>& message) { status.errorMessage.set(message); }));
    screenStatus_.push_back(peerDisplayName.observeInitial(
        [&status](const std::optional<std::string>& name) { status.peerDisplayName.set(name); }));
}

std::shared_ptr<GuestConnectionModel> GuestConnectionModel::create(std::shared_ptr<transport::Transport> transport,
                                                                   Environment environment) {
    // The route watch needs weak_from_this, which is empty until a shared_ptr owns the model, so
    // it starts here and not in the constructor. A model made through the public constructor has
    // no route watch.
    std::shared_ptr<GuestConnectionModel> model(new GuestConnectionModel(std::move(transport), std::move(environment)));
    model->watchRoutes();
    return model;
}

GuestConnectionModel::~GuestConnectionModel() { screen_->detach(); }

void GuestConnectionModel::watchRoutes() {
    routeSettings_ = environment_.preferences->notifications().observe(
        settings::kConnectionRoutesChanged, environment_.preferences.get(),
        [weak = weak_from_this()](const Notification&) {
            auto m = weak.lock();
            if (!m || m->phase.get() == Phase::ended) return;
            // isManualGuest is set by beginSession and says nothing yet while idle, so the method
            // the model was made for decides then.
            bool manual = m->isManualGuest.get();
            if (m->phase.get() == Phase::idle)
                manual = !m->environment_.method || *m->environment_.method == GuestExchangeMethod::manual;
            const auto& defaults = *m->environment_.preferences;
            // The guest switch governs both methods, the apns switch only invitations. With guest
            // on and apns off a manual connection goes on while an invitation one ends, even if
            // already connected.
            if (!settings::isEnabled(settings::ConnectionRoute::guest, defaults) ||
                (!manual && !settings::isEnabled(settings::ConnectionRoute::apns, defaults)))
                m->finish();
        });
}

// --- session start and end

void GuestConnectionModel::beginSession(bool host, Date expiresAt, bool manual) {
    // A first session uses the transport given at construction. After an end that one has been
    // closed by finish, so a new one is needed before the callbacks are installed.
    if (phase.get() == Phase::ended)
        transport.set(environment_.makeTransport
                          ? environment_.makeTransport()
                          : transport::Transport::create(nullptr, Clock::system(), environment_.preferences));
    // Outdates the listener and tasks of an earlier session before any state of the new one is
    // set.
    ++generation_;
    isHost.set(host);
    guestKeyMethod = keyexchange::KeyRegistrationMethod::qr;
    screen_->applyVideoPreference(host ? protocol::ScreenVideoPreference{}
                                       : screen::storedReceivePreference(*environment_.preferences));
    isManualGuest.set(manual);
    exchange.requiresComparison.set(manual);
    // ExchangeState::reset does not touch these, so a value left from the previous session would
    // otherwise count for this one.
    exchange.routeConnected = false;
    exchange.manualPeerConfirmed = false;
    exchange.terminalChannelReady = false;
    DebugLogStore::log(host ? "host.session.begin" : "viewer.session.begin");
    exchange.expiresAt = expiresAt;
    exchange.errorMessage.set(std::nullopt);
    installCallbacks();
    // A manual exchange sets up its media in completeConnection instead.
    if (!manual) screen_->setUpMedia();
    const auto clock = environment_.clock;
    // A deadline already passed gives no negative wait: 3 s ago becomes a delay of zero, and the
    // task then ends the session.
    const auto delay = std::max(Duration::zero(), Duration(expiresAt - clock->now()));
    expiry_ = spawn(expireAt(weak_from_this(), generation_, clock, delay));
}

void GuestConnectionModel::installCallbacks() {
    listener_ = std::make_shared<Listener>(weak_from_this(), generation_, isManualGuest.get());
    const auto& t = transport.get();
    t->setObserver(listener_);
    t->channels().observe(listener_);
    screen_->observeChannels(t);
}

Task<void> GuestConnectionModel::expireAt(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation,
                                          std::shared_ptr<Clock> clock, Duration delay) {
    // Only a weak pointer is held during the wait, so a pending deadline does not keep the model
    // alive.
    co_await sleepFor(*clock, delay);
    auto m = weak.lock();
    if (m && m->generation_ == generation) m->finish(expiredText());
}

bool GuestConnectionModel::isWithinExpiry() {
    // No deadline counts as expired, and so does one equal to the current time. On false the
    // connection has already been finished, so the caller has to return at once.
    if (exchange.expiresAt && *exchange.expiresAt > environment_.clock->now()) return true;
    finish(expiredText());
    return false;
}

void GuestConnectionModel::finish(std::optional<std::string> message) {
    // Locking a weak pointer gives null for a model that no shared_ptr owns, where
    // shared_from_this would throw.
    auto keep = weak_from_this().lock();  // an observer may let go of the model
    const auto& t = transport.get();
    // Logged first, while the phase still tells how far the connection had come.
    if (message && t)
        t->log("connection.guest.failed phase=" + std::string(phaseName(phase.get())), *message);
    screen_->leaveViews();
    closeGuestChannel();
    // Silences the listener and the tasks of the session before the state they work on is taken
    // apart.
    ++generation_;
    guestKeyMethod = keyexchange::KeyRegistrationMethod::qr;
    if (auto terminal = connection.terminalSession.get()) {
        session::endGuestTerminal(*terminal);
        connection.terminalSession.set(nullptr);
    }
    connection.reset();
    phase.set(Phase::ended);
    screen_->endControl();
    expiry_ = ScopedTask();
    exchange.reset();
    connection.guestWorkspace.reset();
    screen_->endMediaState();
    // Set after the phase, so an observer of the ended phase does not see this message yet.
    // Without a message it clears an earlier error.
    exchange.errorMessage.set(std::move(message));
    screen_->endMedia();
    // The transport's callbacks go with the listener.
    listener_.reset();
    // The connection's transport is its own and closes once this is done.
    if (t) spawn(closeTransport(t));
}

// Taken by value, so the coroutine owns a share of the transport until the close is done, even if
// the model is gone or has a new one by then.
Task<void> GuestConnectionModel::closeTransport(std::shared_ptr<transport::Transport> transport) {
    co_await transport->close();
}

void GuestConnectionModel::stop() {
    const auto current = phase.get();
    // finish has no such guard: on an idle model it would publish the ended phase, and on an ended
    // one it would wipe the error on show.
    if (current == Phase::idle || current == Phase::ended) return;
    DebugLogStore::log(isHost.get() ? "host.session.local-stop" : "viewer.session.local-stop");
    finish();
}

// --- transport events

void GuestConnectionModel::handleTransportEvent(const TransportEvent& event) {
    switch (event.kind) {
        case Kind::connected:
            // Noted in whatever phase it arrives, because a manual host may still be waiting for
            // approval; continueManualConnection is called again then and finds the route up.
            exchange.routeConnected = true;
            if (isManualGuest.get()) {
                continueManualConnection();
            } else if (phase.get() == Phase::hostAnswer || phase.get() == Phase::connecting) {
                completeConnection();
            }
            return;
        case Kind::failed:
            DebugLogStore::log(isHost.get() ? "host.transport.failed" : "viewer.transport.failed");
            return finish(event.text);
        case Kind::disconnected:
            DebugLogStore::log(isHost.get() ? "host.transport.disconnected" : "viewer.transport.disconnected");
            // A disconnect carries no message, so the connection ends without an error, unlike a
            // failure.
            return finish();
        case Kind::message:
        case Kind::connecting:
            return;
    }
}

void GuestConnectionModel::handlePeerDisplayName(const std::string& name) {
    // A name that comes in another phase is dropped, not kept for later.
    if (phase.get() != Phase::connected) return;
    peerDisplayName.setIfChanged(name);
}

void GuestConnectionModel::handleManualPeerConfirmed() {
    if (phase.get() != Phase::connecting) return;
    exchange.manualPeerConfirmed = true;
    continueManualConnection();
}

// The two sides confirm in turn. The host, at hostAnswer with the route up, moves to connecting
// and sends its confirmation; the viewer, already connecting, completes on receiving it and sends
// its own; that one completes the host. Calls that come too early change nothing.
void GuestConnectionModel::continueManualConnection() {
    if (!exchange.routeConnected || !isManualGuest.get()) return;
    if (isHost.get() && phase.get() == Phase::hostAnswer) {
        if (!isWithinExpiry()) return;
        // Set before the confirmation goes out, since handleManualPeerConfirmed ignores the
        // viewer's reply in any phase but connecting.
        phase.set(Phase::connecting);
        confirmation_ = spawn(confirmPeer(weak_from_this(), generation_));
    } else if (phase.get() == Phase::connecting && exchange.manualPeerConfirmed) {
        completeConnection();
        // The phase is checked again because completeConnection ends the connection instead when
        // the deadline has passed.
        if (!isHost.get() && phase.get() == Phase::connected)
            confirmation_ = spawn(confirmPeer(weak_from_this(), generation_));
    }
}

Task<void> GuestConnectionModel::confirmPeer(std::weak_ptr<GuestConnectionModel> weak, std::int64_t generation) {
    // The route can be up before the answering side's guest channel has opened: the confirmation waits
    // for the channel (in steps of 100 ms, for at most 10 s) instead of ending the connection.
    for (int attempt = 0;; ++attempt) {
        auto m = weak.lock();
        if (!m || m->generation_ != generation) co_return;
        auto call = m->transport.get()->guest().confirmManualGuestPeer();
        const auto clock = m->environment_.clock;
        // Released before the wait, so that an unanswered confirmation does not keep the model
        // alive; the clock was copied for the pause below.
        m.reset();
        std::optional<std::string> failure;
        bool unopened = false;
        // C++ allows no co_await inside a catch handler, so the handlers only note the outcome and
        // the pause follows after them. Cancellation is passed on and not reported as a failure.
        try {
            co_await std::move(call);
        } catch (const CancellationError&) {
            throw;
        } catch (const transport::TransportError& e) {
            unopened = e.message().starts_with(localized("transport.channel.unavailable"));
            failure = errorText(e);
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (!failure) co_return;
        // Attempts 0 to 99 are each followed by a pause, 100 times 100 ms making 10 s. Should
        // attempt 100 fail too, its error ends the connection, as any other error does at once.
        if (unopened && attempt < 100) {
            co_await sleepFor(*clock, std::chrono::milliseconds(100));
            continue;
        }
        m = weak.lock();
        if (m && m->generation_ == generation) m->finish(*failure);
        co_return;
    }
}

void GuestConnectionModel::completeConnection() {
    // Has to come before exchange.reset, which clears the deadline and would make this check fail.
    if (!isWithinExpiry()) return;
    // Ends the deadline's task. The generation stays the same into the connected phase, so the
    // task would still pass its check and finish a working connection.
    expiry_ = ScopedTask();
    const auto& x = exchange;
    // The keys are taken from whichever identity this side and method used, before the reset below
    // destroys it. With none left the result is no keys.
    if (x.host && x.host->signalingKeys()) {
        signalingKeys = x.host->signalingKeys();
    } else if (x.viewer && x.viewer->signalingKeys()) {
        signalingKeys = x.viewer->signalingKeys();
    } else if (x.manualHost && x.manualHost->signalingKeys()) {
        signalingKeys = x.manualHost->signalingKeys();
    } else {
        signalingKeys = x.manualViewer ? x.manualViewer->signalingKeys() : std::nullopt;
    }
    connectedAt = environment_.clock->now();
    exchange.reset();
    if (isManualGuest.get()) screen_->setUpMedia();
    startGuestTerminal();
    // The channel may have opened before there was a terminal session to hear of it; the flag kept
    // that, and the new session is told now.
    if (const auto& terminal = connection.terminalSession.get(); terminal && exchange.terminalChannelReady)
        session::takeOpenTerminalChannel(*terminal);
    // Published once the keys, the time and the terminal session are in place, so that observers
    // find them. The steps below come after it because the screen session asks the model whether
    // it is connected.
    phase.set(Phase::connected);
    if (!isHost.get()) screen_->requestFirstImage();
    screen_->observeQualitySettings();
    transport.get()->startSharingDisplayName();
    DebugLogStore::log(isHost.get() ? "host.session.connected" : "viewer.session.connected");
}

void GuestConnectionModel::startGuestTerminal() {
    session::GuestTerminal guest;
    guest.isConnecting = !isHost.get();
    guest.connectedAt = connectedAt;
    guest.signalingKeys = signalingKeys;
    guest.isManualGuest = isManualGuest.get();
    guest.clock = environment_.clock;
    guest.terminalProfiles = environment_.terminalProfiles;
    // The terminal needs its hooks at the start and the workspace needs the finished terminal, so
    // the hooks get an empty slot that is filled below. It is weak so that the hooks do not keep
    // the workspace alive after finish lets go of it.
    auto workspace = std::make_shared<std::weak_ptr<GuestTerminalWorkspace>>();
    if (isHost.get()) guest.hooks = std::make_shared<WorkspaceHooks>(workspace);
    auto terminal = session::startGuestTerminal(transport.get(), std::move(guest));
    // Without makeWorkspace the slot stays empty, and a guest's request for a shell is answered
    // with none.
    if (isHost.get() && environment_.makeWorkspace) {
        connection.guestWorkspace = environment_.makeWorkspace(terminal);
        *workspace = connection.guestWorkspace;
    }
    // Set last, so that whoever observes the terminal session finds the workspace already there.
    connection.terminalSession.set(std::move(terminal));
}

}  // namespace vexa::guest
