/*
 * Keeps a player node supplied from the playout, with about three packets scheduled ahead at most.
 * Arriving packets, finished buffers and the playout's deadline all lead to pump on one serial
 * queue, which lets the playout and the frame counters go without a lock. The system audio player
 * pairs one such scheduler with an engine; each start makes both anew, and stop halts the
 * scheduler on its queue before the engine.
 */
#include "audio/screen_audio_scheduler.h"

#include <algorithm>

#include "base/main_loop.h"

namespace vexa::audio {

std::shared_ptr<ScreenAudioScheduler> ScreenAudioScheduler::create(std::shared_ptr<AudioPlayerNode> node,
                                                                   bool microphone, std::shared_ptr<Clock> clock) {
    // The callbacks rely on weak_from_this(), which works only while a shared_ptr owns the object.
    return std::shared_ptr<ScreenAudioScheduler>(new ScreenAudioScheduler(std::move(node), microphone, std::move(clock)));
}

ScreenAudioScheduler::ScreenAudioScheduler(std::shared_ptr<AudioPlayerNode> node, bool microphone,
                                           std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      playout_(microphone),
      player_(std::move(node)),
      queue_(std::make_shared<SerialQueue>(queueName, clock_)) {}

ScreenAudioScheduler::~ScreenAudioScheduler() {
    // The last holder may be work on the queue itself, which cannot join its own thread.
    if (queue_->isCurrent()) MainLoop::post([queue = std::move(queue_)] {});
}

void ScreenAudioScheduler::receive(std::uint32_t sequence, std::vector<std::uint8_t> data) {
    queue_->async([weak = weak_from_this(), sequence, data = std::move(data)]() mutable {
        auto s = weak.lock();
        if (!s || s->stopped_) return;
        s->playout_.receive(sequence, std::move(data), s->clock_->continuousNow());
        s->pump();
    });
}

void ScreenAudioScheduler::rendered(std::int64_t frames) {
    if (stopped_) return;
    scheduled_ -= frames;
    scheduledBuffers_ -= 1;
    pump();
}

void ScreenAudioScheduler::pump() {
    if (stopped_ || !player_->engineRunning()) return;
    const bool playing = player_->isPlaying();
    std::int64_t position = 0;
    if (playing)
        if (auto time = player_->sampleTime()) position = *time;
    // With nothing scheduled, or once the player has passed the end, counting restarts from the
    // current position, so that `queued` does not go negative.
    if (scheduled_ == 0 || scheduledEnd_ < position) scheduledEnd_ = position;
    std::int64_t queued = std::min(scheduledEnd_ - position, scheduled_);
    const std::int64_t f = playout_.framesPerPacket();
    // At 960 frames a packet this tops up below 1152 queued frames or two buffers, and ends at
    // 2880 scheduled frames.
    while ((queued < (6 * f) / 5 || scheduledBuffers_ <= 1) && scheduled_ < 3 * f) {
        auto buffer = playout_.nextBuffer(queued, clock_->continuousNow());
        if (!buffer) break;
        const std::int64_t n = buffer->frameLength;
        scheduled_ += n;
        scheduledBuffers_ += 1;
        queued += n;
        scheduledEnd_ += n;
        std::weak_ptr<ScreenAudioScheduler> weak = weak_from_this();
        // The weak reference keeps the callback from holding the scheduler alive; the counters are
        // changed back on the queue.
        player_->schedule(*buffer, [weak, n] {
            auto s = weak.lock();
            if (!s) return;
            s->queue_->async([weak, n] {
                if (auto again = weak.lock()) again->rendered(n);
            });
        });
    }
    if (scheduled_ > 0 && !playout_.deadline() && !player_->isPlaying()) player_->play();
    const auto deadline = playout_.deadline();
    // A timer for this instant is already set. When the deadline changes, the older timer finds
    // another wakeup_ and does nothing.
    if (wakeup_ == deadline) return;
    wakeup_ = deadline;
    if (!deadline) return;
    const auto delay = std::max(Duration::zero(), *deadline - clock_->continuousNow());
    (void)queue_->after(delay, [weak = weak_from_this(), at = *deadline] {
        auto s = weak.lock();
        if (s && !s->stopped_ && s->wakeup_ == at) s->pump();
    });
}

void ScreenAudioScheduler::stop() {
    stopped_ = true;
    player_->stopPlaying();
}

ScreenSystemAudioPlayer::ScreenSystemAudioPlayer(MakeEngine makeEngine, std::shared_ptr<Clock> clock)
    : makeEngine_(std::move(makeEngine)), clock_(std::move(clock)) {}

ScreenSystemAudioPlayer::~ScreenSystemAudioPlayer() { stop(); }

void ScreenSystemAudioPlayer::start() {
    stop();
    auto engine = makeEngine_();
    auto scheduler = ScreenAudioScheduler::create(engine->node(), false, clock_);
    // The members are set last, so a start that throws leaves both empty.
    engine->start(pcmFormat);
    engine_ = std::move(engine);
    scheduler_ = std::move(scheduler);
}

void ScreenSystemAudioPlayer::stop() {
    if (scheduler_) {
        auto scheduler = std::move(scheduler_);
        scheduler->queue().sync([&] { scheduler->stop(); });
    }
    if (engine_) {
        engine_->stop();
        engine_.reset();
    }
}

}  // namespace vexa::audio
