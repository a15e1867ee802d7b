#pragma once
// Reads one channel's frames on a worker queue (the feature's own) and hands them to the main thread
// as typed values, in the order their texts arrived. Texts that arrive while the queue is busy are read
// together and handed over in one turn of the main loop, so a fast channel costs a wake-up a batch, not
// a frame. A text of at most `smallText` bytes that arrives while nothing is on its way is read at once
// on the main thread: an acknowledgement costs less to read than two thread hops. `reset` drops what is
// still on its way, so no frame of a channel that closed reaches the state of the next one. Main thread only, but for `read`, which runs on the queue and must touch
// nothing else.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

    FrameReader(SerialQueue& queue, Read read, Deliver deliver, std::size_t smallText = 0)
        : queue_(queue), read_(read), smallText_(smallText), state_(std::make_shared<State>()) {
        state_->deliver = std::move(deliver);
    }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    void take(std::string text) {
        ++state_->onItsWay;
        if (state_->onItsWay == 1 && !text.empty() && text.size() <= smallText_) {
            std::vector<std::pair<Generation, Frame>> frames;
            if (auto frame = read_(std::move(text))) frames.emplace_back(state_->generation, std::move(*frame));
            // Handed over on a turn of its own, as a frame read on the queue is.
            post(state_, std::move(frames), 1);
            return;
        }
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
        // Texts taken and not yet handed over (or dropped): while any are, a small text waits its turn.
        std::size_t onItsWay = 0;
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

    // Hands `frames` over on the main thread; `texts` of them (decoded or not) are no longer on their way.
    static void post(const std::weak_ptr<State>& weak, std::vector<std::pair<Generation, Frame>> frames,
                     std::size_t texts) {
        MainLoop::post([weak, frames = std::move(frames), texts]() mutable {
            if (auto state = weak.lock()) state->onItsWay -= texts;
            for (auto& [generation, frame] : frames) {
                // Looked up again for each: a frame's handling may end the reader's owner.
                auto state = weak.lock();
                if (!state) return;
                if (state->generation == generation) state->deliver(std::move(frame));
            }
        });
    }

    SerialQueue& queue_;
    Read read_;
    std::size_t smallText_;
    std::shared_ptr<State> state_;
};

}  // namespace vexa
