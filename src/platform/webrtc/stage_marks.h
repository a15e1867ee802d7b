#pragma once
// When each hand-off of the engine last saw a message, in monotonic microseconds, kept only while
// `enabled`: the transport benchmark breaks a round trip down with them. Off, a mark is one relaxed load.

#include <glib.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace vexa::platform::webrtc::stages {

enum Stage {
    sendCalled,    // the engine hands a text to its data channel
    sendReturned,  // and the channel has taken it
    signalled,     // a message arrived, on the element's own thread
    dispatched,    // the message reached the main context
    count
};

inline std::atomic<bool> enabled{false};
inline std::array<std::atomic<std::int64_t>, count> last{};

inline void mark(Stage stage) {
    if (enabled.load(std::memory_order_relaxed)) last[stage].store(g_get_monotonic_time(), std::memory_order_relaxed);
}

}  // namespace vexa::platform::webrtc::stages
