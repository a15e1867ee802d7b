/*
 * Turns the peer's permissions into a display grant and serves a screen request made under it.
 * Connection, permission and display events run into followDisplayChoice, which calls
 * grantDisplay; that replaces the grant, stops the running screen and spawns announce. A request
 * must carry the grant in localScreenGrant_; it yields a model whose end comes back through
 * screenFinished, where a capture failure leads to another change of grant. The coroutines compare
 * the grant they were started with against the member after suspending, so a new grant is stored
 * before its announcement is spawned.
 */
#include "screen/peer_screen_hosting.h"

#include "base/debug_log.h"
#include "session/session_transport.h"

namespace vexa::screen {

using session::FeatureHost;
using session::SessionTransport;

const session::FeatureKey PeerScreenHosting::featureKey{"screen hosting"};

session::FeatureFactory PeerScreenHosting::factory(HostedScreenFactory make, Displays displays) {
    return [make, displays](FeatureHost& host) -> std::shared_ptr<session::ConnectionFeature> {
        return std::make_shared<PeerScreenHosting>(host, make, displays);
    };
}

PeerScreenHosting::PeerScreenHosting(FeatureHost& host, HostedScreenFactory make, Displays displays)
    : host_(host.weakHost()), make_(std::move(make)), displays_(std::move(displays)) {
    // Views redraw on the session.
    auto& changed = host.changed();
    // The signal is captured by reference, so it has to outlive subscriptions_.
    auto announce = [&changed](const auto&) { changed.emit(); };
    subscriptions_.push_back(registeredScreenDisplayID_.observe(announce));
    subscriptions_.push_back(registeredScreenError_.observe(announce));
}

// Clears state without stopping a screen or announcing anything; clearGrant and reset do the
// stopping. An acceptance still waiting finds its grant gone and starts no capture.
void PeerScreenHosting::clearSharedScreen() {
    localScreenGrant_.reset();
    registeredScreenDisplayID_.set(std::nullopt);
    registeredScreenError_.set(std::nullopt);
}

void PeerScreenHosting::attach(session::SessionCore& core) { core.observeChannels(shared_from_this()); }

// What the peer may use changed: its display choice may have too.
void PeerScreenHosting::followPeer() {
    auto m = host_.lock();
    if (!m) return;
    if (const auto peer = m->authenticatedPeer()) followDisplayChoice(*peer, false);
}

void PeerScreenHosting::reset() {
    displayWatch_.reset();
    pendingDisplayCheck_.reset();
    announcement_.cancel();
    acceptance_.cancel();
    // The connection is gone: the screen ends without a word to it.
    screenID_.reset();
    if (auto running = hostedScreen.get()) {
        // Cleared before stop(), because a model may call onEnd from inside it: screenFinished
        // then finds no screen and returns, so no close is sent on the lost connection.
        hostedScreen.set(nullptr);
        if (auto m = host_.lock()) m->transport()->setRegisteredScreenID(std::nullopt);
        running->stop();
    }
}

// --- the grant --------------------------------------------------------------------------------------------

void PeerScreenHosting::followDisplayChoice(const std::string& device, bool force) {
    auto m = host_.lock();
    if (!m) return;
    const auto peer = m->authenticatedPeer();
    // The watch and the retry carry the device they were started for; a late call for an earlier
    // peer ends here instead of changing the present peer's grant.
    if (!peer || *peer != device) return;
    const auto permissions = m->receiverPermissions(device);
    if (permissions.screen) {
        if (!displayWatch_ && displays_.watch) {
            // The feature owns the watch, so a strong capture would keep both alive in a cycle.
            displayWatch_ = displays_.watch([weak = weak_from_this(), device] {
                if (auto self = weak.lock()) self->followDisplayChoice(device, false);
            });
        }
        if (!permissions.displayID) {
            // The retry loop itself comes through here once a second, so a check that exists is
            // kept rather than replaced.
            if (!pendingDisplayCheck_)
                pendingDisplayCheck_.emplace(spawn(retryDisplay(weak_from_this(), m->clock(), device)));
            // Unforced, so repeated checks of an offline display announce one withdrawal at most:
            // with no display granted, grantDisplay returns at once.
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
        // Needed apart from grantDisplay, which returns before clearing the error when nothing was
        // granted and force is false.
        registeredScreenError_.set(std::nullopt);
    }
    // Read again here because grantDisplay may just have stopped the screen.
    if (auto running = hostedScreen.get()) running->setControlRequested(permissions.screenControl);
}

void PeerScreenHosting::grantDisplay(std::optional<std::uint32_t> display, bool force) {
    auto m = host_.lock();
    if (!m || !m->authenticatedPeer()) return;
    const auto current = registeredScreenDisplayID_.get();
    std::optional<Uuid> grant;
    if (display) {
        // With 7 granted, an unforced call for 7 changes nothing, while 9, or 7 with force, gets a
        // new random grant and stops the screen.
        if (current == display && !force) return;
        grant = Uuid::random();
    } else if (!current && !force) {
        return;
    }
    // The new state is stored before stopScreen. On a withdrawal, screenFinished then sees no
    // grant and returns without withdrawing a second time, even if the capture had failed.
    localScreenGrant_ = grant;
    registeredScreenDisplayID_.set(display);
    registeredScreenError_.set(std::nullopt);
    stopScreen();
    announcement_ = spawn(announce(weak_from_this(), m->exchangeGeneration(), grant));
}

void PeerScreenHosting::clearGrant() {
    auto m = host_.lock();
    if (!m) return;
    // No peer to withdraw it from: the session forgets every part of its registered screen, telling the
    // transport nothing.
    displayWatch_.reset();
    pendingDisplayCheck_.reset();
    if (auto running = hostedScreen.get()) {
        hostedScreen.set(nullptr);
        // With the id and hostedScreen both dropped, an onEnd raised by stop() is ignored and no
        // close goes out.
        screenID_.reset();
        running->stop();
    }
    auto* viewer = session::featureOf<PeerScreenViewer>(*m);
    if (viewer) viewer->clearSharedScreen();
    clearSharedScreen();
    if (viewer) viewer->sharedScreenDropped();
}

Task<void> PeerScreenHosting::announce(std::weak_ptr<PeerScreenHosting> weak, Uuid generation,
                                       std::optional<Uuid> grant) {
    // A later change in this turn replaces this one before it is sent.
    co_await yieldToMainLoop();
    auto current = [&]() -> std::shared_ptr<FeatureHost> {
        auto self = weak.lock();
        auto m = self ? self->host_.lock() : nullptr;
        // Checked before sending and again after a failure. A new connection changes the
        // generation and a new grant changes the id, so an outdated announcement neither sends nor
        // reports its failure.
        if (!m || m->exchangeGeneration() != generation || self->localScreenGrant_ != grant) return nullptr;
        return m;
    };
    std::shared_ptr<SessionTransport> transport;
    if (auto m = current()) transport = m->transport();
    if (!transport) co_return;
    std::string failure;
    try {
        auto call = transport->setRegisteredScreenGrant(grant);
        // Dropped before suspending, so this coroutine's own reference does not keep the transport
        // alive during the call.
        transport.reset();
        co_await std::move(call);
        co_return;
    } catch (const CancellationError&) {
        // Cancellation is not a failed announcement and must not withdraw the grant below.
        throw;
    } catch (...) {
        failure = session::describeError(std::current_exception()).text;
    }
    DebugLogStore::log(grant ? "host.screen.grant.failed" : "host.screen.withdrawal.failed");
    auto m = current();
    if (!m) co_return;
    auto self = weak.lock();
    if (grant) {
        // Withdrawing spawns another announcement. If that fails too, its grant is empty, so this
        // branch is skipped and the chain ends with the error.
        if (m->authenticatedPeer()) self->grantDisplay(std::nullopt, false);
        else self->clearGrant();
    }
    // Set last, since grantDisplay and clearGrant both clear the error.
    self->registeredScreenError_.set(failure);
}

Task<void> PeerScreenHosting::retryDisplay(std::weak_ptr<PeerScreenHosting> weak, std::shared_ptr<Clock> clock,
                                           std::string device) {
    // The loop has no success exit: followDisplayChoice ends it by resetting pendingDisplayCheck_.
    // The strong reference lasts for one check, not through the sleep.
    for (;;) {
        co_await sleepFor(*clock, displayRetry);
        auto self = weak.lock();
        if (!self) co_return;
        self->followDisplayChoice(device, false);
    }
}

// --- the viewer's request and the screen --------------------------------------------------------------

void PeerScreenHosting::registeredScreenRequested(const Uuid& id, const Uuid& grant,
                                                  const protocol::ScreenVideoPreference& preference) {
    auto m = host_.lock();
    if (!m) return;
    const auto peer = m->authenticatedPeer();
    // The display may have come back since the last check.
    if (peer && displayWatch_) followDisplayChoice(*peer, false);
    const auto display = registeredScreenDisplayID_.get();
    std::shared_ptr<HostedScreen> made;
    if (peer && make_ && !hostedScreen.get() && localScreenGrant_ == grant && display) {
        // The transport lets through only what names the screen session it serves.
        m->transport()->setRegisteredScreenID(id);
        screenID_ = id;
        // The id travels with the callback, so a late end of an earlier screen cannot finish the
        // one now running.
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
    // Stored before the acceptance is spawned, because accept compares its screen with this
    // member.
    hostedScreen.set(made);
    DebugLogStore::log("host.screen.request.accepted");
    made->setControlRequested(m->receiverPermissions(*peer).screenControl);
    acceptance_ = spawn(accept(weak_from_this(), made, id, grant, *display));
}

Task<void> PeerScreenHosting::accept(std::weak_ptr<PeerScreenHosting> weak, std::shared_ptr<HostedScreen> screen,
                                     Uuid id, Uuid grant, std::uint32_t display) {
    auto current = [&]() -> std::shared_ptr<PeerScreenHosting> {
        auto self = weak.lock();
        auto m = self ? self->host_.lock() : nullptr;
        if (!m || self->hostedScreen.get() != screen || self->localScreenGrant_ != grant) return nullptr;
        return self;
    };
    std::shared_ptr<SessionTransport> transport;
    if (auto self = current()) transport = self->host_.lock()->transport();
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
        // The grant is not compared here: a failed acceptance has to stop its screen whenever that
        // screen is still the running one.
        if (self && self->hostedScreen.get() == screen) self->stopScreen();
        co_return;
    }
    // The grant or the screen may have changed during the call, so both are compared again before
    // capturing.
    if (current()) screen->startCapture(display);
}

void PeerScreenHosting::registeredScreenClosed(const Uuid& id) {
    if (screenID_ == id) stopScreen();
}

void PeerScreenHosting::stopScreen() {
    auto running = hostedScreen.get();
    if (!running) return;
    // Copied because screenFinished resets screenID_, possibly from within stop().
    const auto id = screenID_;
    running->stop();
    // A model that ended without calling back ends here.
    if (id && hostedScreen.get() == running) screenFinished(*id);
}

void PeerScreenHosting::screenFinished(const Uuid& id) {
    auto m = host_.lock();
    // This reference keeps the model alive after hostedScreen is cleared, which matters when the
    // call comes from the model's own onEnd.
    auto running = hostedScreen.get();
    if (!m || !running || screenID_ != id) return;
    const auto failure = running->captureFailure();
    hostedScreen.set(nullptr);
    screenID_.reset();
    acceptance_.cancel();
    m->transport()->setRegisteredScreenID(std::nullopt);
    spawn(close(m->transport(), id));
    if (!failure || !localScreenGrant_) return;
    if (const auto peer = m->authenticatedPeer()) {
        const auto permissions = m->receiverPermissions(*peer);
        const auto granted = registeredScreenDisplayID_.get();
        // The choice moved on while the capture ran: follow it rather than report the old display.
        if (permissions.screen && permissions.displayID != granted) return followDisplayChoice(*peer, false);
        grantDisplay(std::nullopt, false);
    } else {
        clearGrant();
    }
    // Comes after the withdrawal, which clears the error.
    registeredScreenError_.set(*failure);
}

// Spawned without an owner, so it holds the transport by value and swallows cancellation and
// failures; the screen has already ended or been refused here.
Task<void> PeerScreenHosting::close(std::shared_ptr<SessionTransport> transport, Uuid id) {
    try {
        co_await transport->closeRegisteredScreen(id);
    } catch (const CancellationError&) {
    } catch (const std::exception&) {
        DebugLogStore::log("host.screen.close.failed");
    }
}

}  // namespace vexa::screen
