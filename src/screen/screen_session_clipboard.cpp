// Clipboard sync of a guest connection: the viewer opens a clipboard channel bound to the control
// grant, the host takes it only while it shares a visible display under that very grant, and both run
// one `MacScreenClipboard` for the channel until either side closes it or the grant goes.
#include "base/strings.h"
#include "screen/screen_session.h"

namespace vexa::screen {

using transport::ClipboardChannel;
using transport::ClipboardEvent;

namespace {

// Only while the channel and the grant are still those of the engine; otherwise nothing goes out.
Task<void> sendClipboardFrame(std::weak_ptr<ScreenSession> weak, ClipboardChannel channel, std::string frame) {
    auto m = weak.lock();
    if (!m || m->clipboard.clipboardChannel != channel || m->control.controlGrant != channel.grant || !m->transport())
        throw CancellationError();
    auto call = m->transport()->guest().sendClipboardFrame(std::move(frame), channel, m->registeredScreenID());
    m.reset();
    co_await std::move(call);
}

}  // namespace

bool ScreenSession::hasClipboardGrant() const {
    const auto grant = activeControlGrant();
    const auto t = transport();
    return grant && t && t->guest().clipboardGrant() == grant;
}

std::shared_ptr<platform::clipboard::ClipboardBoard> ScreenSession::screenPasteboard() {
    if (!clipboard.screenPasteboard)
        clipboard.screenPasteboard =
            environment_.clipboardBoard ? environment_.clipboardBoard() : platform::clipboard::generalBoard();
    return clipboard.screenPasteboard;
}

void ScreenSession::setClipboardEnabled(bool enabled) {
    if (!enabled) return stopClipboardSync(true);
    if (isHost() || !hasClipboardGrant()) return;
    const auto grant = activeControlGrant();
    if (!grant || clipboard.clipboardChannel) return;
    const auto channel = transport()->guest().newClipboardChannel(*grant);
    startClipboard(channel);
    if (!clipboard.clipboard) return;
    spawn(openClipboardChannel(weak_from_this(), channel));
}

Task<void> ScreenSession::openClipboardChannel(std::weak_ptr<ScreenSession> weak, ClipboardChannel channel) {
    auto m = weak.lock();
    if (!m || m->clipboard.clipboardChannel != channel || !m->transport()) co_return;
    auto call = failureOf(m->transport()->guest().openClipboard(channel, m->registeredScreenID_));
    m.reset();
    const auto failure = co_await std::move(call);
    if (!failure) co_return;
    m = weak.lock();
    if (!m || m->clipboard.clipboardChannel != channel) co_return;
    m->stopClipboardSync(true);
    m->clipboard.clipboardMessage.set(localized("screen.clipboard.failed"));
}

void ScreenSession::startClipboard(const ClipboardChannel& channel) {
    auto board = screenPasteboard();
    if (!board) return;
    clipboard.clipboardChannel = channel;
    clipboard.clipboardEnabled.set(true);
    clipboard.clipboardMessage.set(std::nullopt);
    std::weak_ptr<ScreenSession> weak = weak_from_this();
    MacScreenClipboard::Options options;
    options.board = board;
    options.host = isHost();
    options.clock = environment_.clipboardClock ? environment_.clipboardClock : environment_.clock;
    options.send = [weak, channel](std::string frame) { return sendClipboardFrame(weak, channel, std::move(frame)); };
    options.report = [weak, channel](std::optional<protocol::ScreenClipboardFailure> failure) {
        auto m = weak.lock();
        if (!m || m->clipboard.clipboardChannel != channel) return;
        m->clipboard.clipboardMessage.set(failure ? std::optional(localized(protocol::messageKey(*failure)))
                                                  : std::nullopt);
    };
    // Files received from the peer carry their origin unless a registered peer's setting says otherwise.
    options.gatekeeper = [weak] {
        auto m = weak.lock();
        return m && m->receivedFileCheck_ ? m->receivedFileCheck_() : true;
    };
    clipboard.clipboard = MacScreenClipboard::make(std::move(options));
}

void ScreenSession::stopClipboardSync(bool closeChannel) {
    if (auto engine = std::exchange(clipboard.clipboard, nullptr)) engine->stop();
    clipboard.clipboardEnabled.setIfChanged(false);
    if (clipboard.clipboardMessage.get()) clipboard.clipboardMessage.set(std::nullopt);
    const auto old = std::exchange(clipboard.clipboardChannel, std::nullopt);
    if (old && closeChannel && transport()) spawn(closeClipboardChannel(transport(), *old, registeredScreenID_));
}

Task<void> ScreenSession::closeClipboardChannel(std::shared_ptr<transport::Transport> transport,
                                                ClipboardChannel channel, std::optional<Uuid> screen) {
    auto call = failureOf(transport->guest().closeClipboard(channel, screen));
    transport.reset();
    co_await std::move(call);
}

Task<void> ScreenSession::acceptClipboardChannel(std::shared_ptr<transport::Transport> transport,
                                                 ClipboardChannel channel, std::optional<Uuid> screen) {
    auto call = failureOf(transport->guest().openClipboard(channel, screen));
    transport.reset();
    co_await std::move(call);
}

void ScreenSession::handleClipboardEvent(const ClipboardChannel& channel, const ClipboardEvent& event) {
    const bool current = clipboard.clipboardChannel == channel;
    switch (event.kind) {
        case ClipboardEvent::Kind::opened:
            if (!isHost()) {
                if (current && clipboard.clipboard) clipboard.clipboard->start();
                return;
            }
            if (connected() && control.controlGrant == channel.grant && control.permitsRemoteControl.get() &&
                media.isSharing.get() && media.displayVisible && !control.controlForWakeOnly) {
                stopClipboardSync(false);
                startClipboard(channel);
                if (!clipboard.clipboard) return;
                clipboard.clipboard->start();
                // The acceptance goes back as this side's opening of the same channel.
                if (transport()) spawn(acceptClipboardChannel(transport(), channel, registeredScreenID_));
                return;
            }
            if (transport()) spawn(closeClipboardChannel(transport(), channel, registeredScreenID_));
            return;
        case ClipboardEvent::Kind::frame:
            if (current && control.controlGrant == channel.grant && clipboard.clipboard)
                clipboard.clipboard->receive(event.frame);
            return;
        case ClipboardEvent::Kind::closed:
            if (current) stopClipboardSync(false);
            return;
    }
}

}  // namespace vexa::screen
