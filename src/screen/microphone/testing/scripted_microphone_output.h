/*
 * Stands in for a microphone output in tests: start() parks its resolver in `pending` until the
 * test calls succeed() or fail(), or the supervisor calls stop(). Counters and lists keep what was
 * asked, for the test to read afterwards. The object must outlive a waiting start, which holds a
 * plain pointer to it.
 */
#pragma once
// An output whose start the test settles: it records what the supervisor asks of it.
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "screen/microphone/microphone_device.h"

namespace vexa::screen::testing {

class ScriptedMicrophoneOutput : public ScreenMicrophoneOutput {
public:
    void setOnFailure(std::function<void()> handler) override { onFailure = std::move(handler); }
    Task<void> start() override { return begin(this); }
    void receive(std::uint32_t sequence, std::span<const std::uint8_t> packet) override {
        received.push_back(sequence);
        sizes.push_back(packet.size());
    }
    void stop() override {
        ++stops;
        // A start still waiting ends as cancelled; without one, stop() just counts.
        if (pending) pending->fail(CancellationError());
        pending.reset();
    }

    void succeed() {
        // Emptied before resolving, so a second succeed() or fail() finds nothing to settle.
        if (auto r = std::exchange(pending, std::nullopt)) r->resolve();
    }
    template <typename E>
    void fail(E error) {
        if (auto r = std::exchange(pending, std::nullopt)) r->fail(std::move(error));
    }

    std::function<void()> onFailure;
    std::optional<Resolver<void>> pending;
    int starts = 0;
    int stops = 0;
    std::vector<std::uint32_t> received;
    std::vector<std::size_t> sizes;

private:
    static Task<void> begin(ScriptedMicrophoneOutput* self) {
        ++self->starts;
        auto waiting = suspendWith<void>([self](Resolver<void> r) { self->pending.emplace(r); });
        co_await std::move(waiting);
    }
};

}  // namespace vexa::screen::testing
