#pragma once
// Feeds a playout to a player node from one serial queue: arriving packets are filed there, and whenever
// the node holds less than 1.2 packets (or a single buffer) the scheduler asks the playout for more, up
// to 3 packets scheduled. It starts the node once audio is scheduled and the playout is not waiting,
// never pauses it, and wakes itself at the playout's deadline. A wake-up whose deadline was replaced,
// and anything after `stop`, does nothing.
//
// `ScreenSystemAudioPlayer` is the viewer's player of the host's sound: an engine on the sound server
// with one node, and a scheduler in system-audio mode; each start makes all three anew.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/screen_audio_playout.h"
#include "base/clock.h"
#include "base/serial_queue.h"
#include "platform/audio/audio_output.h"

namespace vexa::audio {

using platform::audio::AudioEngine;
using platform::audio::AudioPlayerNode;

class ScreenAudioScheduler : public std::enable_shared_from_this<ScreenAudioScheduler> {
public:
    static constexpr const char* queueName = "dev.quenmor.vexa.screen-audio.playout";
    // Throws the playout's ScreenAudioFailure. `clock` gives instants and times wake-ups.
    static std::shared_ptr<ScreenAudioScheduler> create(std::shared_ptr<AudioPlayerNode> node, bool microphone,
                                                        std::shared_ptr<Clock> clock = Clock::system());
    ~ScreenAudioScheduler();

    // Any thread; returns at once.
    void receive(std::uint32_t sequence, std::vector<std::uint8_t> data);
    // On `queue` only.
    void pump();
    void stop();
    SerialQueue& queue() { return *queue_; }

    // On `queue` only, for what watches it.
    const ScreenAudioPlayout& playout() const { return playout_; }
    std::int64_t scheduledFrames() const { return scheduled_; }
    int scheduledBuffers() const { return scheduledBuffers_; }

private:
    ScreenAudioScheduler(std::shared_ptr<AudioPlayerNode> node, bool microphone, std::shared_ptr<Clock> clock);
    void rendered(std::int64_t frames);

    std::shared_ptr<Clock> clock_;
    ScreenAudioPlayout playout_;
    std::shared_ptr<AudioPlayerNode> player_;
    std::int64_t scheduled_ = 0;
    int scheduledBuffers_ = 0;
    std::int64_t scheduledEnd_ = 0;
    bool stopped_ = false;
    std::optional<Instant> wakeup_;
    std::shared_ptr<SerialQueue> queue_;
};

class ScreenSystemAudioPlayer {
public:
    using MakeEngine = std::function<std::unique_ptr<AudioEngine>()>;
    explicit ScreenSystemAudioPlayer(MakeEngine makeEngine, std::shared_ptr<Clock> clock = Clock::system());
    ~ScreenSystemAudioPlayer();

    // Main thread: (re)starts playback; throws the scheduler's or the engine's error, keeping nothing.
    void start();
    // Main thread: stops the scheduler on its queue (no buffer is scheduled after this returns), then
    // the engine.
    void stop();
    bool engineRunning() const { return engine_ && engine_->isRunning(); }
    const std::shared_ptr<ScreenAudioScheduler>& scheduler() const { return scheduler_; }

private:
    MakeEngine makeEngine_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<AudioEngine> engine_;
    std::shared_ptr<ScreenAudioScheduler> scheduler_;
};

}  // namespace vexa::audio
