// Remote control of the host's shared display under one grant at a time: when control can be offered,
// granting and announcing it, narrowing it to waking the display while it sleeps, holding it while the
// host's input cannot be used and resuming it under a fresh grant, revoking it; the host's handling of
// each input frame, and the viewer's of the host's announcements.
#include <chrono>

#include "base/debug_log.h"
#include "base/strings.h"
#include "screen/screen_session.h"

namespace vexa::screen {

namespace {

using Input = GuestScreenInput;
using Frame = protocol::GuestInputFrame;

constexpr Duration recoveryPass = std::chrono::milliseconds(400);
constexpr double wakeInterval = 1.0;

bool holdsSomething(const Frame& frame) {
    if (frame.kind == Frame::Kind::heldModifiers) return !frame.modifiers.empty();
    if (frame.kind == Frame::Kind::heldControls) return !frame.held.keys.empty() || !frame.held.mouse.empty();
    return false;
}

}  // namespace

std::shared_ptr<GuestScreenInput> ScreenSession::screenInput() {
    if (!screenInput_)
        screenInput_ = environment_.makeScreenInput ? environment_.makeScreenInput()
                                                    : GuestScreenInput::makeLive(environment_.preferences);
    return screenInput_;
}

std::optional<Uuid> ScreenSession::activeControlGrant() const {
    if (!connected() || !control.canSendRemoteControl.get() || media.isRemoteDisplayAsleep.get() ||
        !media.receivedImage.get())
        return std::nullopt;
    return control.controlGrant;
}

// --- availability

void ScreenSession::updateControlAvailability() {
    const auto& capture = media.capture;
    const bool offerable = isHost() && connected() && media.isSharing.get() && control.inputChannelAvailable &&
                           ((media.displayVisible && media.sharedDisplay) ||
                            (media.isRemoteDisplayAsleep.get() && capture && capture->isReadyForControl()));
    control.canOfferRemoteControl.setIfChanged(offerable);
    const bool requested = control.registeredControlRequested || control.guestControlRequested.get();
    if (requested && offerable && !control.permitsRemoteControl.get()) spawn(offerRequestedControl(weak_from_this()));
    if (media.isSharing.get() && !media.sharedDisplay && !media.isRemoteDisplayAsleep.get())
        control.remoteControlStatus.setIfChanged(localized("control.display.unknown"));
}

Task<void> ScreenSession::offerRequestedControl(std::weak_ptr<ScreenSession> weak) {
    auto m = weak.lock();
    if (!m || !m->connected() || (!m->control.registeredControlRequested && !m->control.guestControlRequested.get()))
        co_return;
    m.reset();
    co_await grantControl(weak, true);
}

void ScreenSession::setRegisteredControlRequested(bool requested) {
    if (!isHost() || !registeredScreenID_) return;
    control.registeredControlRequested = requested;
    if (!requested) {
        revokeControl();
        if (control.remoteControlStatus.get()) control.remoteControlStatus.set(std::nullopt);
        return;
    }
    if (control.canOfferRemoteControl.get()) spawn(offerRequestedControl(weak_from_this()));
}

// --- granting

Task<void> ScreenSession::refreshControlGrant(bool enable) { return grantControl(weak_from_this(), enable); }

Task<void> ScreenSession::grantControl(std::weak_ptr<ScreenSession> weak, bool enable) {
    auto m = weak.lock();
    if (!m) co_return;
    auto& c = m->control;
    if (!enable) {
        m->revokeControl();
        if (c.remoteControlStatus.get()) c.remoteControlStatus.set(std::nullopt);
        co_return;
    }
    const auto& capture = m->media.capture;
    if (!m->isHost() || !m->connected() || !m->media.isSharing.get() || !capture) co_return;
    if (c.permitsRemoteControl.get()) co_return;
    if (m->registeredScreenID_) {
        if (!c.registeredControlRequested) co_return;
    } else {
        // Remembered: a later change of availability offers control again.
        c.guestControlRequested.setIfChanged(true);
    }
    if (!c.inputChannelAvailable) co_return;
    if (!c.canOfferRemoteControl.get()) {
        c.guestControlRequested.setIfChanged(false);
        co_return;
    }
    if (c.inputRecovery.isRunning()) co_return;
    if (!m->screenInput()->isSessionAnswered()) {
        // The desktop asks the person first (its remote-desktop dialog): once they answered, this grant is
        // looked at afresh, as the connection stands then.
        auto answering = m->screenInput()->untilSessionAnswered();
        m.reset();
        co_await std::move(answering);
        auto again = grantControl(weak, enable);
        co_await std::move(again);
        co_return;
    }
    if (m->media.isRemoteDisplayAsleep.get()) {
        if (!capture->isReadyForControl()) {
            c.guestControlRequested.setIfChanged(false);
            co_return;
        }
    } else {
        const auto& display = m->media.sharedDisplay;
        if (!capture->isCapturingSelectedDisplay() || !display) {
            c.guestControlRequested.setIfChanged(false);
            co_return;
        }
        const auto readiness = m->screenInput()->checkReadiness(*display);
        if (readiness == Input::Rejection::accessibilityDenied) {
            // X has no permission prompt to raise; the hint says what is missing.
            c.guestControlRequested.setIfChanged(false);
            c.remoteControlStatus.set(localizedFormat("permission.accessibility.settings.hint", {"VEXA"}));
            co_return;
        }
        if (!m->screenInput()->applyGrant(*display)) {
            c.guestControlRequested.setIfChanged(false);
            c.remoteControlStatus.set(localized("screen.display.unknown"));
            co_return;
        }
    }
    // Every grant is new: one that was cleared or withdrawn is never reused.
    const auto grant = Uuid::random();
    c.controlGrant = grant;
    c.controlForWakeOnly = m->media.isRemoteDisplayAsleep.get();
    c.permitsRemoteControl.set(true);
    if (c.remoteControlStatus.get()) c.remoteControlStatus.set(std::nullopt);
    DebugLogStore::log("host.control.granted");
    m.reset();
    auto announcing = failureOf(sendControlGrant(weak, grant));
    const auto failure = co_await std::move(announcing);
    if (!failure) co_return;
    m = weak.lock();
    if (!m || m->control.controlGrant != grant) co_return;
    m->revokeControl();
    m->control.remoteControlStatus.set(*failure);
}

Task<void> ScreenSession::sendControlGrant(std::weak_ptr<ScreenSession> weak, Uuid grant) {
    auto m = weak.lock();
    if (!m) co_return;
    auto input = m->screenInput();
    input->onDirectSwipesUnavailable = [weak, grant] {
        if (auto model = weak.lock(); model && model->control.controlGrant == grant)
            spawn(withdrawDirectTrackpad(weak, grant));
    };
    // Direct swipes only to a virtual trackpad open on a display the input can still use.
    const auto& display = input->display();
    const bool directTrackpad =
        !m->control.controlForWakeOnly && input->hasTrackpad() && display && !input->checkReadiness(*display);
    auto call = m->transport()->guest().setGuestControlGrant(grant, m->registeredScreenID_, directTrackpad);
    m.reset();
    co_await std::move(call);
}

Task<void> ScreenSession::withdrawDirectTrackpad(std::weak_ptr<ScreenSession> weak, Uuid grant) {
    auto m = weak.lock();
    if (!m || m->control.controlGrant != grant) co_return;
    auto call = failureOf(m->transport()->guest().setGuestControlGrant(grant, m->registeredScreenID_, false));
    m.reset();
    co_await std::move(call);
}

// --- revoking and clearing

void ScreenSession::cancelInputRecovery() {
    control.inputRecovery.cancel();
    control.inputRecovery = TaskHandle();
}

void ScreenSession::revokeControl() {
    control.guestControlRequested.setIfChanged(false);
    cancelInputRecovery();
    if (!control.controlGrant || !isHost()) return;
    DebugLogStore::log("host.control.revoked");
    clearControlGrant();
    spawn(sendControlWithdrawal(weak_from_this(), generation(), transport()));
}

Task<void> ScreenSession::sendControlWithdrawal(std::weak_ptr<ScreenSession> weak, std::int64_t generation,
                                                std::shared_ptr<transport::Transport> transport) {
    auto m = weak.lock();
    // A grant made meanwhile is the viewer's now; withdrawing would end it there.
    if (!m || m->generation() != generation || m->control.controlGrant || !transport) co_return;
    auto call = failureOf(transport->guest().setGuestControlGrant(std::nullopt, m->registeredScreenID_, false));
    m.reset();
    co_await std::move(call);
}

void ScreenSession::clearControlGrant() {
    stopClipboardSync(true);
    control.controlForWakeOnly = false;
    control.guestControlRequested.setIfChanged(false);
    cancelInputRecovery();
    if (screenInput_) screenInput_->releaseAll();
    control.permitsRemoteControl.setIfChanged(false);
    control.canSendRemoteControl.setIfChanged(false);
    control.directSwipeFingerCounts.setIfChanged({});
    control.supportsDefinitionInput.setIfChanged(false);
    control.controlGrant.reset();
    // What was queued belongs to the grant that ended.
    stopInputSender();
}

// --- holding and resuming

void ScreenSession::holdControl(const Uuid& grant) {
    if (control.inputRecovery.isRunning()) return;
    DebugLogStore::log("host.control.held");
    control.remoteControlStatus.set(localized("control.input.window.unsupported"));
    control.inputRecovery = spawn(recoverHeldControl(weak_from_this(), grant));
}

void ScreenSession::resetHeldInput() {
    // Also drops the wait for a neutral frame: what follows starts from nothing held.
    screenInput_->releaseHeld();
}

Task<void> ScreenSession::recoverHeldControl(std::weak_ptr<ScreenSession> weak, Uuid grant) {
    std::shared_ptr<Clock> clock;
    if (auto m = weak.lock()) clock = m->environment_.clock;
    if (!clock) co_return;
    while (true) {
        co_await checkCancellation();
        co_await sleepFor(*clock, recoveryPass);
        auto m = weak.lock();
        if (!m || m->control.controlGrant != grant ||
            (!m->control.registeredControlRequested && !m->control.guestControlRequested.get()))
            co_return;
        if (m->requestedDisplaySleeps()) continue;
        auto input = m->screenInput();
        const auto& capture = m->media.capture;
        if (m->control.controlForWakeOnly && !input->display() && m->media.sharedDisplay && m->media.displayVisible &&
            capture && capture->isCapturingSelectedDisplay())
            input->applyGrant(*m->media.sharedDisplay);  // the display woke: the wake-only grant widens
        if (!input->display() || input->checkReadiness(*input->display())) {
            m->control.remoteControlStatus.set(localized("control.stopped"));
            m->revokeControl();
            co_return;
        }
        const auto active = Input::activeInput();
        if (active && active != input) continue;
        const auto resumed = Uuid::random();
        m->resetHeldInput();
        m->control.controlGrant = resumed;
        m->control.permitsRemoteControl.setIfChanged(true);
        m->control.controlForWakeOnly = false;
        m->control.inputRecovery = TaskHandle();
        if (m->control.remoteControlStatus.get()) m->control.remoteControlStatus.set(std::nullopt);
        m.reset();
        input.reset();
        auto announcing = failureOf(sendControlGrant(weak, resumed));
        const auto failure = co_await std::move(announcing);
        m = weak.lock();
        if (!m || m->control.controlGrant != resumed) co_return;
        if (!failure) {
            DebugLogStore::log("host.control.resumed");
            co_return;
        }
        m->revokeControl();
        m->control.remoteControlStatus.set(*failure);
        co_return;
    }
}

// --- the display's sleep

Task<void> ScreenSession::notifyDisplayAsleep(std::weak_ptr<ScreenSession> weak, std::int64_t generation, bool asleep,
                                              std::optional<Uuid> grant) {
    auto still = [&]() -> std::shared_ptr<ScreenSession> {
        auto m = weak.lock();
        return m && m->generation() == generation && m->media.isRemoteDisplayAsleep.get() == asleep ? m : nullptr;
    };
    auto m = still();
    if (!m) co_return;
    std::optional<std::string> failure;
    if (grant && m->control.controlGrant == grant) {
        m.reset();
        auto announcing = failureOf(sendControlGrant(weak, *grant));
        failure = co_await std::move(announcing);
    }
    if (!failure) {
        m = still();
        if (!m) co_return;
        auto call = failureOf(m->transport()->guest().setGuestDisplayAsleep(asleep, m->registeredScreenID_));
        m.reset();
        failure = co_await std::move(call);
        if (!failure) co_return;
    }
    m = still();
    if (!m) co_return;
    if (grant && m->control.controlGrant == grant) m->revokeControl();
    m->owner_.showError(*failure);
}

// --- the control channel and the viewer's grant

void ScreenSession::handleControlAvailable(bool available) {
    // Before the media is wired (a manual exchange that is not yet established) only the flag is kept.
    if (!mediaWired_) {
        control.inputChannelAvailable = available;
        return;
    }
    if (isHost()) {
        const bool was = control.inputChannelAvailable;
        control.inputChannelAvailable = available;
        if (!available) clearControlGrant();
        // A notice sent before the channel opened may never have arrived.
        if (available && !was && media.isSharing.get() && !registeredScreenID_) announceScreenAvailable(true);
        updateControlAvailability();
        return;
    }
    if (available) {
        control.inputChannelAvailable = true;
        return;
    }
    if (control.canSendRemoteControl.get()) DebugLogStore::log("viewer.control.channel-closed");
    control.inputChannelAvailable = false;
    clearControlGrant();
}

void ScreenSession::handleControlGrant(const std::optional<Uuid>& grant) {
    if (isHost() || !connected()) return;
    const auto connection = transport();
    auto& t = *connection;
    const auto contacts = t.guest().directTrackpadContacts(grant);
    const bool definition = grant && t.guest().definitionInputGrant() == grant;
    if (grant == control.controlGrant) {
        const bool granted = control.canSendRemoteControl.get();
        control.directSwipeFingerCounts.setIfChanged(granted ? contacts : std::set<int>{});
        control.supportsDefinitionInput.setIfChanged(definition && granted);
        return;
    }
    clearControlGrant();
    if (!control.inputChannelAvailable) return;
    control.controlGrant = grant;
    control.canSendRemoteControl.set(grant.has_value());
    control.directSwipeFingerCounts.setIfChanged(contacts);
    control.supportsDefinitionInput.setIfChanged(definition);
    DebugLogStore::log(grant ? "viewer.control.granted" : "viewer.control.revoked");
}

// --- the viewer's input on the host

void ScreenSession::handleWakeRequest() {
    const auto& capture = media.capture;
    if (!media.isRemoteDisplayAsleep.get() || !capture || !capture->isReadyForControl()) return;
    const double now = std::chrono::duration<double>(environment_.clock->uptimeNow()).count();
    // At most one wake a second.
    if (control.lastWakeRequest && now - *control.lastWakeRequest < wakeInterval) return;
    control.lastWakeRequest = now;
    const auto& environment = media.captureEnvironment;
    const bool woke = capture->isReadyForControl() && environment && environment->requestDisplayWake &&
                      environment->requestDisplayWake();
    if (!woke) control.remoteControlStatus.set(localized("screen.display.wake.failed"));
}

void ScreenSession::handleGuestInput(const Uuid& grant, const Frame& frame) {
    if (!connected() || !isHost() || !media.isSharing.get() || !control.canOfferRemoteControl.get() ||
        !control.permitsRemoteControl.get() || control.controlGrant != grant)
        return;
    if (frame.kind == Frame::Kind::wakeDisplay) return handleWakeRequest();
    auto input = screenInput();
    if (control.controlForWakeOnly || !input->display()) return;
    if (frame.isNeutral()) {
        input->handle(frame);
        return;
    }
    if (media.isRemoteDisplayAsleep.get()) return;
    const auto& capture = media.capture;
    if (requestedDisplaySleeps()) return;
    if (!capture || !capture->isCapturingSelectedDisplay()) {
        DebugLogStore::log("host.input.rejected.capture-inactive");
        if (capture && !input->checkReadiness(*input->display())) resetHeldInput();
        else revokeControl();
        return;
    }
    if (control.inputRecovery.isRunning()) return;
    const bool held = !input->heldModifiers().empty() || !input->heldKeys().empty() || input->holdsMouseButtons();
    const auto result = input->handle(frame);
    using Kind = Input::HandlingResult::Kind;
    if (result.kind == Kind::applied) {
        if (control.remoteControlStatus.get()) control.remoteControlStatus.set(std::nullopt);
        return;
    }
    if (result.kind == Kind::revoked) {
        DebugLogStore::log("host.input.rejected." + Input::rawValue(result.reason));
        control.remoteControlStatus.set(localized("control.stopped"));
        revokeControl();
        return;
    }
    const bool holding = held || holdsSomething(frame);
    switch (result.reason) {
        case Input::Rejection::inputInUse:
            holdControl(grant);
            control.remoteControlStatus.set(localized("control.device.busy"));
            return;
        case Input::Rejection::vexaControlBlocked:
            if (holding) holdControl(grant);
            control.remoteControlStatus.setIfChanged(localized("control.app.blocked"));
            return;
        default:
            if (holding) return holdControl(grant);
            control.remoteControlStatus.set(localized("control.input.send.failed"));
    }
}

}  // namespace vexa::screen
