/*
 * Shares a local display with the authenticated peer in two stages: a grant, then a screen. The
 * peer's permissions decide the grant, a random id kept in the model's screen state and announced
 * through the transport. A viewer's request must name that id before a hosted screen is made,
 * accepted and told to capture. Changing the grant stops the running screen, and its end comes
 * back through screenFinished, which clears the ids and closes it at the transport. Waiting tasks
 * hold this object weakly and check that their grant is still current before they act on a result.
 */
#include "session/screen_hosting.h"

#include "base/debug_log.h"
#include "session/session_model.h"

namespace vexa::session {

const FeatureKey ScreenHosting::featureKey{"screen hosting"};

FeatureFactory ScreenHosting::factory(HostedScreenFactory make, Displays displays) {
    return [make, displays](FeatureHost& host) -> std::shared_ptr<ConnectionFeature> {
        return std::make_shared<ScreenHosting>(host.legacyModel(), make, displays);
    };
}

ScreenHosting::ScreenHosting(SessionModel& model, HostedScreenFactory make, Displays displays)
    : model_(model.weak_from_this()), make_(std::move(make)), displays_(std::move(displays)) {}

// shared_from_this needs an owning shared pointer, so this can't be done in the constructor.
void ScreenHosting::attach(SessionCore& core) { core.observeChannels(shared_from_this()); }

// What the peer may use changed: its display choice may have too.
void ScreenHosting::followPeer() {
    auto m = model_.lock();
    if (!m) return;
    if (const auto peer = m->authenticatedTerminalPeer()) followDisplayChoice(*peer, false);
}

void ScreenHosting::reset() {
    displayWatch_.reset();
    pendingDisplayCheck_.reset();
    announcement_.cancel();
    acceptance_.cancel();
    // The connection is gone: the screen ends without a word to it.
    screenID_.reset();
    if (auto running = hostedScreen.get()) {
        // Cleared before stop, so if stopping calls back into screenFinished, it finds no running
        // screen and sends no close.
        hostedScreen.set(nullptr);
        if (auto m = model_.lock()) m->transport()->setRegisteredScreenID(std::nullopt);
        running->stop();
    }
}

// --- the grant --------------------------------------------------------------------------------------------

void ScreenHosting::followDisplayChoice(const std::string& device, bool force) {
    auto m = model_.lock();
    if (!m) return;
    const auto peer = m->authenticatedTerminalPeer();
    // The display watch and the retry loop keep the device they were started for. Once another
    // peer is authenticated, their calls end here.
    if (!peer || *peer != device) return;
    const auto permissions = m->receiverPermissions(device);
    if (permissions.screen) {
        if (!displayWatch_ && displays_.watch) {
            displayWatch_ = displays_.watch([weak = weak_from_this(), device] {
                if (auto self = weak.lock()) self->followDisplayChoice(device, false);
            });
        }
        // Screen sharing is allowed but there is no display to share. The grant is withdrawn for
        // now, and a single retry loop keeps asking until a display turns up.
        if (!permissions.displayID) {
            if (!pendingDisplayCheck_) pendingDisplayCheck_.emplace(spawn(retryDisplay(weak_from_this(), m->clock(), device)));
            grantDisplay(std::nullopt, false);
        } else {
            pendingDisplayCheck_.reset();
            grantDisplay(permissions.displayID, false);
        }
    } else {
        // Dropping the choice withdraws what the watch kept granted, announced even when nothing was.
        if (displayWatch_) force = true;
        displayWatch_.reset();
        pendingDisplayCheck_.reset();
        grantDisplay(std::nullopt, force);
        m->screen.registeredScreenError.set(std::nullopt);
    }
    if (auto running = hostedScreen.get()) running->setControlRequested(permissions.screenControl);
}

// Granting display 7 again while 7 is granted does nothing unless forced; going from 7 to 9 makes
// a new id, so requests naming the old one no longer match. Withdrawing when nothing is granted is
// announced only if forced.
void ScreenHosting::grantDisplay(std::optional<std::uint32_t> display, bool force) {
    auto m = model_.lock();
    if (!m || !m->authenticatedTerminalPeer()) return;
    auto& screen = m->screen;
    const auto current = screen.registeredScreenDisplayID.get();
    std::optional<Uuid> grant;
    if (display) {
        if (current == display && !force) return;
        grant = Uuid::random();
    } else if (!current && !force) {
        return;
    }
    // The new state is stored before the screen is stopped, because stopping can run
    // screenFinished, which reads the grant and the display.
    screen.localScreenGrant = grant;
    screen.registeredScreenDisplayID.set(display);
    screen.registeredScreenError.set(std::nullopt);
    stopScreen();
    announcement_ = spawn(announce(weak_from_this(), m->generation, grant));
}

void ScreenHosting::clearGrant() {
    auto m = model_.lock();
    if (!m) return;
    // No peer to withdraw it from: the session forgets every part of its registered screen, telling the
    // transport nothing.
    displayWatch_.reset();
    pendingDisplayCheck_.reset();
    if (auto running = hostedScreen.get()) {
        hostedScreen.set(nullptr);
        screenID_.reset();
        running->stop();
    }
    m->screen.reset();
}

Task<void> ScreenHosting::announce(std::weak_ptr<ScreenHosting> weak, Uuid generation, std::optional<Uuid> grant) {
    // A later change in this turn replaces this one before it is sent.
    co_await yieldToMainLoop();
    // Gives the model only while the session generation and the grant are the ones this task was
    // started for. A failure that arrives after a newer change is logged but alters nothing.
    auto current = [&]() -> std::shared_ptr<SessionModel> {
        auto self = weak.lock();
        auto m = self ? self->model_.lock() : nullptr;
        if (!m || m->generation != generation || m->screen.localScreenGrant != grant) return nullptr;
        return m;
    };
    std::shared_ptr<SessionTransport> transport;
    if (auto m = current()) transport = m->transport();
    if (!transport) co_return;
    std::string failure;
    try {
        auto call = transport->setRegisteredScreenGrant(grant);
        transport.reset();
        co_await std::move(call);
        co_return;
    } catch (const CancellationError&) {
        // Cancellation is passed on, so an announcement that was replaced is not reported as a
        // failed grant.
        throw;
    } catch (...) {
        failure = describeError(std::current_exception()).text;
    }
    DebugLogStore::log(grant ? "host.screen.grant.failed" : "host.screen.withdrawal.failed");
    auto m = current();
    if (!m) co_return;
    if (grant) {
        auto self = weak.lock();
        if (m->authenticatedTerminalPeer()) self->grantDisplay(std::nullopt, false);
        else self->clearGrant();
    }
    // Set last, because both ways of withdrawing the grant above clear the error.
    m->screen.registeredScreenError.set(failure);
}

Task<void> ScreenHosting::retryDisplay(std::weak_ptr<ScreenHosting> weak, std::shared_ptr<Clock> clock,
                                       std::string device) {
    for (;;) {
        co_await sleepFor(*clock, displayRetry);
        // The object is held only for one pass and not during the sleep, so the loop doesn't keep
        // it alive and ends once it is gone.
        auto self = weak.lock();
        if (!self) co_return;
        self->followDisplayChoice(device, false);
    }
}

// --- the viewer's request and the screen --------------------------------------------------------------

void ScreenHosting::registeredScreenRequested(const Uuid& id, const Uuid& grant,
                                              const protocol::ScreenVideoPreference& preference) {
    auto m = model_.lock();
    if (!m) return;
    const auto peer = m->authenticatedTerminalPeer();
    // The display may have come back since the last check.
    if (peer && displayWatch_) followDisplayChoice(*peer, false);
    // Read after the display choice was followed, which may have replaced the grant. A request
    // naming the former id is then refused, as is one that comes while a screen is running.
    const auto& screen = m->screen;
    const auto display = screen.registeredScreenDisplayID.get();
    std::shared_ptr<HostedScreen> made;
    if (peer && make_ && !hostedScreen.get() && screen.localScreenGrant == grant && display) {
        // The transport lets through only what names the screen session it serves.
        m->transport()->setRegisteredScreenID(id);
        screenID_ = id;
        // The callback carries its own id, so a late end from an earlier screen doesn't match
        // screenID_ and can't finish the present one.
        auto onEnd = [weak = weak_from_this(), id] {
            if (auto self = weak.lock()) self->screenFinished(id);
        };
        made = make_(*m, HostedScreenRequest{id, preference, std::move(onEnd)});
        if (!made) {
            screenID_.reset();
            m->transport()->setRegisteredScreenID(std::nullopt);
        }
    }
    if (!made) {
        DebugLogStore::log("host.screen.request.refused");
        spawn(close(m->transport(), id));
        return;
    }
    hostedScreen.set(made);
    DebugLogStore::log("host.screen.request.accepted");
    made->setControlRequested(m->receiverPermissions(*peer).screenControl);
    acceptance_ = spawn(accept(weak_from_this(), made, id, grant, *display));
}

Task<void> ScreenHosting::accept(std::weak_ptr<ScreenHosting> weak, std::shared_ptr<HostedScreen> screen, Uuid id,
                                 Uuid grant, std::uint32_t display) {
    auto current = [&]() -> std::shared_ptr<ScreenHosting> {
        auto self = weak.lock();
        auto m = self ? self->model_.lock() : nullptr;
        if (!m || self->hostedScreen.get() != screen || m->screen.localScreenGrant != grant) return nullptr;
        return self;
    };
    std::shared_ptr<SessionTransport> transport;
    if (auto self = current()) transport = self->model_.lock()->transport();
    if (!transport) co_return;
    bool accepted = false;
    try {
        auto call = transport->acceptRegisteredScreen(id, grant);
        transport.reset();
        co_await std::move(call);
        accepted = true;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        DebugLogStore::log("host.screen.accept.failed");
    }
    if (!accepted) {
        auto self = weak.lock();
        // Stops only the screen this task was accepting; one that has taken its place is left
        // running.
        if (self && self->hostedScreen.get() == screen) self->stopScreen();
        co_return;
    }
    // Capture waits for the transport's acceptance, and the grant is checked once more because it
    // may have been withdrawn meanwhile.
    if (current()) screen->startCapture(display);
}

void ScreenHosting::registeredScreenClosed(const Uuid& id) {
    if (screenID_ == id) stopScreen();
}

void ScreenHosting::stopScreen() {
    auto running = hostedScreen.get();
    if (!running) return;
    // A copy is needed: screenFinished takes the id by reference and resets screenID_ before using
    // the id to close the screen.
    const auto id = screenID_;
    running->stop();
    // A model that ended without calling back ends here.
    if (id && hostedScreen.get() == running) screenFinished(*id);
}

void ScreenHosting::screenFinished(const Uuid& id) {
    auto m = model_.lock();
    auto running = hostedScreen.get();
    // The first call clears the running screen and its id, so a second call for the same end
    // returns here.
    if (!m || !running || screenID_ != id) return;
    const auto failure = running->captureFailure();
    hostedScreen.set(nullptr);
    screenID_.reset();
    acceptance_.cancel();
    m->transport()->setRegisteredScreenID(std::nullopt);
    spawn(close(m->transport(), id));
    if (!failure || !m->screen.localScreenGrant) return;
    if (const auto peer = m->authenticatedTerminalPeer()) {
        const auto permissions = m->receiverPermissions(*peer);
        // If display 1 was granted and the choice is now 2, the failure of 1 is not shown and 2 is
        // granted instead.
        const auto granted = m->screen.registeredScreenDisplayID.get();
        // The choice moved on while the capture ran: follow it rather than report the old display.
        if (permissions.screen && permissions.displayID != granted) return followDisplayChoice(*peer, false);
        grantDisplay(std::nullopt, false);
    } else {
        clearGrant();
    }
    // Comes after the withdrawal, which would otherwise erase this message.
    m->screen.registeredScreenError.set(*failure);
}

// Works from its arguments alone, so it can finish after the hosting object is gone. Cancellation
// is swallowed because nothing follows the close.
Task<void> ScreenHosting::close(std::shared_ptr<SessionTransport> transport, Uuid id) {
    try {
        co_await transport->closeRegisteredScreen(id);
    } catch (const CancellationError&) {
    } catch (const std::exception&) {
        DebugLogStore::log("host.screen.close.failed");
    }
}

}  // namespace vexa::session
