#pragma once
// Reads one channel's frames on a worker queue (the feature's own) and hands them to the main thread
// as typed values, in the order their texts arrived. Texts that arrive while the queue is busy are read
// together and handed over in one turn of the main loop, so a fast channel costs a wake-up a batch, not
// a frame. A text that `quick` reads (one cheap to read, such as an acknowledgement) is read at once on
// the main thread while no text waits on the queue: two thread hops cost more than reading it. `reset`
// drops what is still on its way, so no frame of a channel that closed reaches the state of the next one.
// Main thread only, but for `read`, which runs on the queue and must touch nothing else.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/main_loop.h"
#include "base/serial_queue.h"

namespace vexa {

template <typename Frame>
class FrameReader {
public:
    // The frame, or nothing for a text that does not decode (dropped without a word).
    using Read = std::optional<Frame> (*)(std::string text);
    using Deliver = std::function<void(Frame)>;
    // The frame of a text cheap enough to read on the main thread, or nothing to read it on the queue.
    using Quick = std::optional<Frame> (*)(std::string_view text);

    FrameReader(SerialQueue& queue, Read read, Deliver deliver, Quick quick = nullptr)
        : queue_(queue), read_(read), quick_(quick), state_(std::make_shared<State>()) {
        state_->deliver = std::move(deliver);
    }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    void take(std::string text) {
        if (quick_ && state_->onTheQueue == 0) {
            if (auto frame = quick_(text)) {
                state_->here.emplace_back(state_->generation, std::move(*frame));
                // Handed over on a turn of its own, as a frame read on the queue is; texts read here
                // meanwhile go with it.
                if (!std::exchange(state_->herePosted, true)) postHere(state_);
                return;
            }
        }
        ++state_->onTheQueue;
        bool schedule = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->texts.emplace_back(state_->generation, std::move(text));
            schedule = !std::exchange(state_->scheduled, true);
        }
        if (schedule) queue_.async([weak = std::weak_ptr<State>(state_), read = read_] { readWaiting(weak, read); });
    }
    void reset() { ++state_->generation; }

private:
    using Generation = std::uint64_t;
    struct State {
        std::mutex mutex;  // guards texts and scheduled
        std::vector<std::pair<Generation, std::string>> texts;
        bool scheduled = false;
        // Main thread only: each text carries the generation it was taken under.
        Deliver deliver;
        Generation generation = 0;
        // Texts sent to the queue and not yet handed over (or dropped): while any are, every text follows them.
        std::size_t onTheQueue = 0;
        // Frames read here, waiting for their turn.
        std::vector<std::pair<Generation, Frame>> here;
        bool herePosted = false;
    };

    // On the queue.
    static void readWaiting(const std::weak_ptr<State>& weak, Read read) {
        std::vector<std::pair<Generation, std::string>> texts;
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            texts.swap(state->texts);
            state->scheduled = false;
        }
        if (texts.empty()) return;
        std::vector<std::pair<Generation, Frame>> frames;
        frames.reserve(texts.size());
        for (auto& [generation, text] : texts)
            if (auto frame = read(std::move(text))) frames.emplace_back(generation, std::move(*frame));
        post(weak, std::move(frames), texts.size());
    }

    // Hands `frames` over on the main thread; `texts` of them (decoded or not) are no longer on the queue.
    static void post(const std::weak_ptr<State>& weak, std::vector<std::pair<Generation, Frame>> frames,
                     std::size_t texts) {
        MainLoop::post([weak, frames = std::move(frames), texts]() mutable {
            if (auto state = weak.lock()) state->onTheQueue -= texts;
            deliver(weak, frames);
        });
    }
    static void postHere(const std::weak_ptr<State>& weak) {
        MainLoop::post([weak] {
            std::vector<std::pair<Generation, Frame>> frames;
            if (auto state = weak.lock()) {
                frames.swap(state->here);
                state->herePosted = false;
            }
            deliver(weak, frames);
        });
    }
    static void deliver(const std::weak_ptr<State>& weak, std::vector<std::pair<Generation, Frame>>& frames) {
        for (auto& [generation, frame] : frames) {
            // Looked up again for each: a frame's handling may end the reader's owner.
            auto state = weak.lock();
            if (!state) return;
            if (state->generation == generation) state->deliver(std::move(frame));
        }
    }

    SerialQueue& queue_;
    Read read_;
    Quick quick_;
    std::shared_ptr<State> state_;
};

}  // namespace vexa
