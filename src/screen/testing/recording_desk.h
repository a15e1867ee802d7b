#pragma once
// A login session for tests of the host's input: one display, every event taken and recorded.
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "screen/screen_input.h"

namespace vexa::screen::testing {

struct RecordingDesk {
    using Input = GuestScreenInput;
    GuestScreenDisplay display{7, {0, 0, 1280, 800}};
    std::vector<Input::Event> posted;
    // What the session answers every post with; none: it takes them.
    std::optional<Input::Rejection> refusal;
    // Whether a granted display gets a virtual trackpad.
    bool opensTrackpad = false;
    // Where the session's keyboard input goes now.
    Input::Destination destination = Input::Destination::session(4242);
    // False: the desktop asks the person first, and nothing is trusted until `answer`.
    bool answered = true;
    std::vector<Resolver<void>> waiting;

    void answer() {
        answered = true;
        for (auto& waiter : std::exchange(waiting, {})) waiter.resolve();
    }
    static Task<void> untilAnswered(RecordingDesk* desk) {
        auto waiting = suspendWith<void>([desk](Resolver<void> resolver) {
            if (desk->answered) resolver.resolve();
            else desk->waiting.push_back(resolver);
        });
        co_await waiting;
    }

    // Held by the test as long as the input lives.
    std::shared_ptr<Input> make(std::shared_ptr<Clock> clock = Clock::system()) {
        Input::Environment env;
        env.isTrusted = [this] { return answered; };
        env.isSessionAnswered = [this] { return answered; };
        env.untilSessionAnswered = [this] { return untilAnswered(this); };
        env.sessionIsActive = [] { return true; };
        env.bounds = [this](std::uint32_t id) {
            return id == display.id ? std::optional(display.bounds) : std::nullopt;
        };
        env.keyboardDestination = [this](const Rect&) { return std::optional(destination); };
        env.post = [this](const Input::Event& e, const Input::Destination&) -> std::optional<Input::Rejection> {
            if (refusal) return refusal;
            posted.push_back(e);
            return std::nullopt;
        };
        env.shortcut = [](protocol::ScreenSystemAction) { return std::nullopt; };
        env.isEnabledSystemShortcut = [](const MacScreenShortcut&) { return false; };
        env.blocksLocalControl = [] { return false; };
        env.pointerTargetsLocalApplication = [](Point) { return false; };
        env.cursorLocation = [] { return std::optional(Point{10, 10}); };
        env.uptime = [clock] { return std::chrono::duration<double>(clock->uptimeNow()).count(); };
        env.waitForDragStep = [](double) -> Task<void> { co_return; };
        env.openTrackpad = [this](const GuestScreenDisplay&) -> std::optional<Input::DirectTrackpad> {
            if (!opensTrackpad) return std::nullopt;
            return Input::DirectTrackpad{[](const std::vector<protocol::TrackpadContact>&) {}, [] {}};
        };
        env.clock = std::move(clock);
        env.ownProcess = getpid();
        return Input::create(std::move(env));
    }
};

}  // namespace vexa::screen::testing
