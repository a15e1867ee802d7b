/*
 * Turns clipboard, control and input calls into typed requests to the LinkClient, and the peer's
 * messages back into observer events. Calls that name a screen get their scope from
 * ChannelContext. Incoming messages enter through handle(), which parses them, filters them by
 * screen and then tells the observers. A ControlGrant message fills the per-grant state that
 * sendGuestInput() and directTrackpadContacts() consult later, so both depend on the last one
 * received.
 */
#include "transport/guest_channel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/clock.h"
#include "base/strings.h"
#include "protocol/screen_clipboard.h"
#include "transport/transport_errors.h"

namespace vexa::transport {

namespace {

namespace requests = platform::webrtc::requests;
using platform::webrtc::PeerMessage;
using protocol::GuestInputFrame;
using Key = GuestInputFrame::Key;

using platform::webrtc::SendResult;

// An answer that is no SendResult makes sendResultOf() throw, so the task fails instead of
// reporting a delivery. A result other than sent or busy counts as discarded.
Task<protocol::GuestInputDelivery> deliveryOf(Task<calls::Answer> call) {
    const auto answer = co_await std::move(call);
    switch (LinkClient::sendResultOf(answer)) {
        case SendResult::sent:
            co_return protocol::GuestInputDelivery::sent;
        case SendResult::busy:
            co_return protocol::GuestInputDelivery::busy;
        default:
            co_return protocol::GuestInputDelivery::discarded;
    }
}

// "hidden" (an empty position), or two decimals of 0...65535 joined by one comma; none for anything else.
std::optional<std::optional<CursorPosition>> cursorPositionOf(const std::string& text) {
    // The outer optional says whether the text was readable, the inner one whether the cursor is
    // shown. "hidden" fills the outer one with an empty inner one, which handle() passes on; a
    // malformed text leaves the outer one empty, and handle() drops it.
    if (text == "hidden") return std::optional<CursorPosition>();
    const auto comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    const auto part = [](std::string_view digits) -> std::optional<double> {
        // from_chars alone would stop at a stray character and still succeed, so the digits are
        // checked first. This also rejects a second comma, which lands in the y part: "1,2,3"
        // splits into "1" and "2,3". Five digits are at most 99999, so the parse cannot overflow
        // and the range check catches values such as 70000.
        if (digits.empty() || digits.size() > 5 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        unsigned n = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (n > 65535) return std::nullopt;
        return n / 65535.0;
    };
    const auto x = part(std::string_view(text).substr(0, comma));
    const auto y = part(std::string_view(text).substr(comma + 1));
    if (!x || !y) return std::nullopt;
    return std::optional(CursorPosition{*x, *y});
}

Task<bool> sentOf(Task<calls::Answer> call) {
    const auto answer = co_await std::move(call);
    co_return LinkClient::sendResultOf(answer) == SendResult::sent;
}

// Frames that act as definitions of held state on the host: only under the definition-input grant.
bool needsDefinitionInput(const GuestInputFrame& frame) {
    using Kind = GuestInputFrame::Kind;
    if (frame.kind == Kind::heldControls) return true;
    if (frame.kind != Kind::key) return false;
    switch (frame.key) {
        case Key::insert:
        case Key::shiftLeft:
        case Key::shiftRight:
        case Key::controlLeft:
        case Key::controlRight:
        case Key::altLeft:
        case Key::altRight:
        case Key::metaLeft:
        case Key::metaRight:
            return true;
        default:
            return false;
    }
}

// The same desktop action as the control-arrow shortcut, for hosts that take only key frames.
GuestInputFrame legacyFrameOf(protocol::ScreenSystemAction action) {
    using A = protocol::ScreenSystemAction;
    // An action that is neither missionControl nor previousDesktop becomes the right arrow, so a
    // newly added action lands there until it gets its own branch.
    const Key key = action == A::missionControl    ? Key::upArrow
                    : action == A::previousDesktop ? Key::leftArrow
                                                   : Key::rightArrow;
    return GuestInputFrame::pressed(key, {GuestInputFrame::Modifier::control});
}

Task<void> sendClipboardFrameRetrying(std::weak_ptr<LinkClient> weak, std::shared_ptr<Clock> clock,
                                      requests::SendClipboardFrame frame, std::optional<std::string> scope) {
    // The deadline counts from the first attempt, sleeps included.
    const auto deadline = clock->continuousNow() + GuestChannel::clipboardBusyLimit;
    // The generation is noted once, before the loop: if the connection is replaced during a wait,
    // the frame ends with CancellationError instead of going out on the new connection.
    auto self = weak.lock();
    if (!self) throw CancellationError();
    const auto generation = self->generation();
    // Only the weak reference lasts across the awaits; a strong one would keep the client alive
    // through up to 15 seconds of retries.
    self.reset();
    while (true) {
        auto client = weak.lock();
        if (!client || client->generation() != generation) throw CancellationError();
        auto call = client->request(frame, scope);
        client.reset();
        const auto answer = co_await std::move(call);
        if (LinkClient::sendResultOf(answer) != SendResult::busy) co_return;
        // Tested after a busy answer, so the frame gets at least one attempt. With instant answers
        // and exact sleeps the attempts fall at 0, 15, 30 ms and so on, and the one at 15,000 ms
        // is the last. Any result other than busy has already ended the task without an error.
        if (clock->continuousNow() >= deadline)
            throw protocol::ScreenClipboardError(protocol::ScreenClipboardFailure::transfer);
        co_await sleepFor(*clock, GuestChannel::clipboardBusyRetry);
    }
}

}  // namespace

// --- clipboard

Task<void> GuestChannel::openClipboard(ClipboardChannel channel, std::optional<Uuid> screen) {
    // Grant and revision together name this opening. handle() drops clipboard messages with a
    // revision below 1, which newClipboardChannel() avoids by incrementing before it returns the
    // number.
    return calls::discard(context_->client->request(requests::OpenClipboard{channel.grant.string(), channel.revision},
                                                    ChannelContext::scopeOf(screen)));
}

Task<void> GuestChannel::sendClipboardFrame(std::string frame, ClipboardChannel channel, std::optional<Uuid> screen) {
    requests::SendClipboardFrame request{channel.grant.string(), channel.revision, std::move(frame)};
    return sendClipboardFrameRetrying(context_->client, context_->clock, std::move(request),
                                      ChannelContext::scopeOf(screen));
}

Task<void> GuestChannel::closeClipboard(ClipboardChannel channel, std::optional<Uuid> screen) {
    return calls::ignoringAllButCancellation(context_->client->request(
        requests::CloseClipboard{channel.grant.string(), channel.revision}, ChannelContext::scopeOf(screen)));
}

// --- control

Task<void> GuestChannel::setGuestControlGrant(std::optional<Uuid> grant, std::optional<Uuid> screen,
                                              bool directTrackpad) {
    requests::SetControlGrant request{grant ? grant->string() : std::string()};
    request.directTrackpad = directTrackpad;
    request.clipboard = true;
    // This host types modifiers and insert itself; its trackpad takes no three-finger swipes.
    request.definitionInput = true;
    // handle() turns a grant with directTrackpad but without this flag into the contact set {4};
    // with the flag it would be {3, 4}.
    request.threeFingerTrackpad = false;
    return calls::discard(context_->client->request(std::move(request), ChannelContext::scopeOf(screen)));
}

Task<void> GuestChannel::closeGuestControlChannel(std::optional<Uuid> grant, std::optional<Uuid> screen) {
    // Without this check the request would wait in LinkClient::run() for the engine, for up to the
    // 8 seconds of startLimit, just to close a channel.
    if (!context_->client->ready()) return calls::ignoringFailures(calls::nothing());
    requests::CloseControl request;
    if (grant) request.grant = grant->string();
    return calls::ignoringAllButCancellation(
        context_->client->request(std::move(request), ChannelContext::scopeOf(screen)));
}

Task<bool> GuestChannel::cancelGuestInput(Uuid grant, std::optional<Uuid> screen) {
    auto call = context_->client->request(requests::CancelInput{grant.string()}, ChannelContext::scopeOf(screen));
    const auto answer = co_await std::move(call);
    // Sent and discarded both give false, as neither needs another call; an answer of another kind
    // throws.
    co_return LinkClient::sendResultOf(answer) == SendResult::busy;
}

Task<void> GuestChannel::setGuestScreenAvailable(bool available) {
    // A guest's screen (no registered one) that went away takes its video in flight with it.
    if (!available && !context_->registeredScreenID && voidVideo_) voidVideo_();
    // The empty scope: the link checks it, as for every screen call, and lets any connection's through.
    return calls::discard(context_->client->request(requests::SetScreenAvailable{available}, std::string()));
}

Task<void> GuestChannel::setGuestDisplayAsleep(bool asleep, std::optional<Uuid> screen) {
    // Falling asleep voids the video before the request goes out, and only when the context
    // accepts the screen as its own; waking voids nothing.
    if (asleep && context_->screenMatches(screen) && voidVideo_) voidVideo_();
    return calls::discard(
        context_->client->request(requests::SetDisplayAsleep{asleep}, ChannelContext::scopeOf(screen)));
}

std::optional<std::string> GuestChannel::cursorPositionText(const std::optional<CursorPosition>& position) {
    if (!position) return "hidden";
    // A NaN fails both comparisons.
    const auto unit = [](double v) { return v >= 0 && v <= 1; };
    // Without this check 1.5 would be written as 98303, which cursorPositionOf() rejects. No text
    // makes sendGuestCursorPosition() answer false without a request.
    if (!unit(position->x) || !unit(position->y)) return std::nullopt;
    const auto scaled = [](double v) { return std::to_string(static_cast<long>(std::lround(v * 65535))); };
    // For {0.5, 1} this is "32768,65535", as 0.5 * 65535 is 32767.5 and lround takes halves away
    // from zero. cursorPositionOf() divides by the same 65535, so scale and separator must change
    // in both places together.
    return scaled(position->x) + "," + scaled(position->y);
}

Task<bool> GuestChannel::sendGuestCursorPosition(std::optional<CursorPosition> position, std::optional<Uuid> screen) {
    auto text = cursorPositionText(position);
    if (!text) return calls::ready(false);
    return sentOf(
        context_->client->request(requests::SendCursorPosition{std::move(*text)}, ChannelContext::scopeOf(screen)));
}

Task<void> GuestChannel::requestGuestCursorMode(protocol::GuestCursorMode mode, std::optional<Uuid> screen) {
    return calls::discard(context_->client->request(
        requests::RequestCursorMode{std::string(protocol::cursorModeText(mode))}, ChannelContext::scopeOf(screen)));
}

Task<void> GuestChannel::confirmManualGuestPeer() {
    return calls::discard(context_->client->request(requests::ConfirmManualPeer{}));
}

Task<void> GuestChannel::releaseManualGuestCandidates() {
    return calls::discard(context_->client->request(requests::ReleaseManualCandidates{}));
}

std::set<int> GuestChannel::directTrackpadContacts(const std::optional<Uuid>& grant) const {
    if (!directTrackpadGrant_ || !grant || directTrackpadGrant_->grant != *grant) return {};
    return directTrackpadGrant_->contacts;
}

// --- remote input

Task<protocol::GuestInputDelivery> GuestChannel::sendGuestInput(GuestInputFrame frame, Uuid grant,
                                                                std::optional<Uuid> screen) {
    using Delivery = protocol::GuestInputDelivery;
    if (!frame.isValid()) return calls::failing<Delivery>(TransportError(localized("control.input.invalid")));
    // An empty definitionInputGrant_ compares unequal to every Uuid, so after reset() these frames
    // are withheld until a ControlGrant allows them again. Validity is checked earlier, so an
    // invalid frame fails even if it would have been withheld.
    if (definitionInputGrant_ != grant && needsDefinitionInput(frame)) return calls::ready(Delivery::discarded);
    auto input = frame.encoded();
    // The limit applies to the encoded text and not to the frame's fields; exactly maximumBytes
    // still passes.
    if (input.size() > GuestInputFrame::maximumBytes)
        return calls::failing<Delivery>(TransportError(localized("control.input.too.long")));
    requests::SendInput request{grant.string(), std::move(input), std::nullopt};
    // The fallback travels beside the real frame, not instead of it; other kinds leave it empty.
    if (frame.kind == GuestInputFrame::Kind::systemAction) request.legacyInput = legacyFrameOf(frame.action).encoded();
    return deliveryOf(context_->client->request(std::move(request), ChannelContext::scopeOf(screen)));
}

// --- peer messages

void GuestChannel::controlChannelChanged(bool usable) {
    auto keep = shared_from_this();  // an observer may let go of the transport
    // Stored before the observers run, so one that asks controlAvailable() in its callback sees
    // the new state.
    controlAvailable_ = usable;
    context_->observers.each<GuestChannelObserver>([&](auto& o) { o.guestControlAvailable(usable); });
}

// True means that the message type belongs to this channel, not that an observer was told:
// unreadable values and messages for another screen also return true. Only a type not handled
// below gives false.
bool GuestChannel::handle(const PeerMessage& message, const std::optional<std::string>& screen) {
    namespace peer = platform::webrtc::peer;
    auto& observers = context_->observers;
    const auto tell = [&](auto&& call) {
        // A message for another screen stops before the callback runs, so state changes placed
        // inside the callback are skipped together with the notification.
        if (!context_->namesRegisteredScreen(screen)) return true;
        auto keep = shared_from_this();  // an observer may let go of the transport
        call();
        return true;
    };
    // The clipboard of a grant: its revision counts from 1, and the link names the screen it belongs to.
    const auto clipboard = [&](const std::string& grantText, std::int64_t revision, ClipboardEvent event) {
        const auto grant = Uuid::parse(grantText);
        if (revision < 1 || !grant || !context_->scopedToRegisteredScreen(screen)) return true;
        return tell([&] {
            const ClipboardChannel channel{*grant, revision};
            observers.each<GuestChannelObserver>([&](auto& o) { o.clipboard(channel, event); });
        });
    };
    // A screen that went away, or a display that fell asleep, makes the video in flight stale.
    const auto screenState = [&](const std::string& text, bool available) {
        // `available` is both the flag value that leaves the video valid and the choice of event.
        // ScreenAvailable passes true, so a false flag voids the video; DisplayAsleep passes
        // false, so a true flag does. Text that gives no flag changes nothing.
        const auto flag = peer::flagOf(text);
        if (!flag) return true;
        return tell([&] {
            if (*flag != available && voidVideo_) voidVideo_();
            observers.each<GuestChannelObserver>([&](auto& o) {
                if (available)
                    o.guestScreenAvailable(*flag);
                else
                    o.guestDisplayAsleep(*flag);
            });
        });
    };
    if (const auto* m = std::get_if<peer::ClipboardOpened>(&message))
        return clipboard(m->grant, m->revision, {ClipboardEvent::Kind::opened, {}});
    if (const auto* m = std::get_if<peer::ClipboardClosed>(&message))
        return clipboard(m->grant, m->revision, {ClipboardEvent::Kind::closed, {}});
    if (const auto* m = std::get_if<peer::ClipboardFrame>(&message))
        return clipboard(m->grant, m->revision, {ClipboardEvent::Kind::frame, m->frame});
    if (const auto* m = std::get_if<peer::ScreenAvailable>(&message)) return screenState(m->available, true);
    if (const auto* m = std::get_if<peer::DisplayAsleep>(&message)) return screenState(m->asleep, false);
    if (const auto* m = std::get_if<peer::CursorPosition>(&message)) {
        const auto position = cursorPositionOf(m->position);
        if (!position) return true;
        return tell([&] { observers.each<GuestChannelObserver>([&](auto& o) { o.guestCursorPosition(*position); }); });
    }
    if (const auto* m = std::get_if<peer::CursorModeRequested>(&message)) {
        const auto mode = protocol::cursorModeFromText(m->mode);
        if (!mode) return true;
        // Observers get a yes or no: a readable mode other than embedded arrives as false.
        const bool embedded = *mode == protocol::GuestCursorMode::embedded;
        return tell([&] {
            observers.each<GuestChannelObserver>([&](auto& o) { o.guestCursorEmbeddingRequested(embedded); });
        });
    }
    if (std::holds_alternative<peer::ManualPeerConfirmed>(message))
        return tell([&] { observers.each<GuestChannelObserver>([](auto& o) { o.guestManualPeerConfirmed(); }); });
    if (const auto* m = std::get_if<peer::ControlGrant>(&message)) {
        return tell([&] {
            // Parsed inside the callback, so a message for another screen leaves the current
            // grants alone. Text that does not parse gives no grant, which clears all three stored
            // grants and reaches the observers as none.
            const auto grant = Uuid::parse(m->grant);
            clipboardGrant_ = m->clipboard ? grant : std::nullopt;
            definitionInputGrant_ = m->definitionInput ? grant : std::nullopt;
            // Cleared first because the assignment below is conditional; otherwise the contacts of
            // the previous grant would outlive it.
            directTrackpadGrant_.reset();
            if (grant && m->directTrackpad)
                directTrackpadGrant_ =
                    DirectTrackpadGrant{*grant, m->threeFingerTrackpad ? std::set<int>{3, 4} : std::set<int>{4}};
            // Told last, so an observer that sends input or asks for the contacts in its callback
            // already works with the new grant.
            observers.each<GuestChannelObserver>([&](auto& o) { o.guestControlGrant(grant); });
        });
    }
    if (const auto* m = std::get_if<peer::InputInterrupted>(&message)) {
        const auto grant = Uuid::parse(m->grant);
        // Unlike in ControlGrant, an unreadable grant does not stand for a withdrawal here, so the
        // message is dropped.
        if (!grant) return true;
        return tell([&] { observers.each<GuestChannelObserver>([&](auto& o) { o.guestInputInterrupted(*grant); }); });
    }
    if (const auto* m = std::get_if<peer::Input>(&message)) {
        // The envelope gives the grant and an inner text, and that text gives the frame. If either
        // step fails the message is dropped, so observers get a complete frame together with the
        // grant it came under.
        const auto envelope = InputEnvelope::decode(m->envelope);
        if (!envelope) return true;
        const auto frame = GuestInputFrame::decode(envelope->input);
        if (!frame) return true;
        return tell([&] { observers.each<GuestChannelObserver>([&](auto& o) { o.guestInput(envelope->grant, *frame); }); });
    }
    return false;
}

}  // namespace vexa::transport
