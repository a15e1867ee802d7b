/*
 * Moves packets from the current capture to the link, and turns a capture's failure into a log
 * line and, where it still matters, a report. `start` swaps captures and spawns `startup`, whose
 * handlers carry packets out and errors back to `handleFailure`. That method goes through `start`
 * again to clear the state, so comparing with `capture_` tells whether a failure is still current.
 */
#include "audio/screen_audio_sender.h"

#include <string>
#include <system_error>

#include "base/debug_log.h"
#include "base/main_loop.h"

namespace vexa::audio {

// `error` must hold an exception, since rethrowing a null pointer is undefined.
int screenAudioFailureCode(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ScreenAudioFailure& failure) {
        return failure.code();
    } catch (const std::system_error& failure) {
        return failure.code().value();
    } catch (...) {
        return -1;
    }
}

std::shared_ptr<ScreenAudioSender> ScreenAudioSender::create(std::shared_ptr<ScreenAudioLink> link,
                                                             MakeCapture makeCapture) {
    return std::shared_ptr<ScreenAudioSender>(new ScreenAudioSender(std::move(link), std::move(makeCapture)));
}

void ScreenAudioSender::start(std::optional<std::uint32_t> displayID) {
    if (displayID == displayID_) return;
    displayID_ = displayID;
    startup_ = ScopedTask();
    // `capture_` is emptied before the stop, so a failure raised by the old capture while stopping
    // no longer matches in `handleFailure`.
    if (auto old = std::exchange(capture_, nullptr)) old->stop();
    if (!displayID) return;
    capture_ = makeCapture_();
    startup_ = spawn(startup(weak_from_this(), capture_, *displayID, link_));
}

Task<void> ScreenAudioSender::startup(std::weak_ptr<ScreenAudioSender> weak,
                                      std::shared_ptr<ScreenSystemAudioCapture> capture, std::uint32_t displayID,
                                      std::shared_ptr<ScreenAudioLink> link) {
    // The last forwarded number, shared by this start-up's packet handler only.
    auto last = std::make_shared<std::uint32_t>(0);
    auto packets = [link, last](ScreenAudioPacket packet) -> Task<void> {
        // With 5 forwarded last, packet 8 goes out with advance 3; a first packet numbered 1 gets
        // 1, as `last` starts at 0.
        const auto advance = sequenceAdvance(*last, packet.sequence);
        *last = packet.sequence;
        return link->sendPacket(std::move(packet.data), advance);
    };
    std::weak_ptr<ScreenSystemAudioCapture> weakCapture = capture;
    auto failed = [weak, weakCapture](std::exception_ptr error) {
        auto s = weak.lock();
        auto c = weakCapture.lock();
        if (s && c) s->handleFailure(c, error);
    };
    std::exception_ptr error;
    try {
        auto started = capture->start(displayID, packets, failed);
        co_await std::move(started);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    // An error from a start that was replaced meanwhile also ends here and is dropped, as
    // `capture_` has moved on.
    if (auto s = weak.lock()) s->handleFailure(capture, error);
}

void ScreenAudioSender::handleFailure(const std::shared_ptr<ScreenSystemAudioCapture>& capture,
                                      std::exception_ptr error) {
    if (capture_ != capture) return;  // a stale start-up or capture
    DebugLogStore::log("host.screen.audio.failed code=" + std::to_string(screenAudioFailureCode(error)));
    // Clears `displayID_` too, so a later `start` for the same display is not taken for a repeat.
    start(std::nullopt);
    report_ = spawn(reportWhenStillAsked(weak_from_this()));
}

Task<void> ScreenAudioSender::reportWhenStillAsked(std::weak_ptr<ScreenAudioSender> weak) {
    // A task of its own: the viewer's request is read once the failure's own work is done.
    auto hop = suspendWith<void>([](Resolver<void> resolver) { MainLoop::post([resolver] { resolver.resolve(); }); });
    co_await std::move(hop);
    std::shared_ptr<ScreenAudioLink> link;
    {
        // The sender is locked within this block, so waiting for the report keeps the link alive
        // but not the sender.
        auto s = weak.lock();
        if (!s || s->capture_ || !s->link_->audioRequested()) co_return;
        link = s->link_;
    }
    try {
        auto report = link->reportUnavailable();
        co_await std::move(report);
    } catch (const CancellationError&) {
        // Passed on, because the handler below would swallow a cancellation along with failed
        // reports.
        throw;
    } catch (...) {
    }
}

}  // namespace vexa::audio
