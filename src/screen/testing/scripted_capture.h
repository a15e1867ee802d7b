/*
 * Builds a capture environment whose callbacks read and write plain fields of one ScriptedCapture,
 * so a test steers a capture by changing those fields between steps. Each recorder shares a
 * RecorderScript with the test and parks the resolvers of its waiting coroutines there. A held
 * start waits until the test settles `starting`; a waiting read is settled by frame() or by
 * stop().
 */
#pragma once
// A capture environment for tests: one display whose state the test sets, a workspace, idle-sleep
// inhibitors and recorders that hand over the frames the test gives them.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/main_loop.h"
#include "base/task.h"
#include "screen/guest_screen_capture.h"

namespace vexa::screen::testing {

// Shared by the recorder and ScriptedCapture::recorders, so a test can still read what happened
// after the capture has destroyed its recorder.
struct RecorderScript {
    std::optional<std::string> startFailure;
    // Holds the start, as the desktop's consent dialog does, until the test settles `starting`.
    bool holdsStart = false;
    std::optional<Resolver<std::optional<std::string>>> starting;
    bool startCancelled = false;
    std::vector<GuestScreenDisplay> displays;
    bool capturesCursor = true;
    // Gains an entry only from a stop() that finds `stopped` false; an entry without a value is a
    // stop that gave no reason.
    std::vector<std::optional<std::string>> stopReasons;
    // The handler the capture gave for this recorder, kept so that a test can call it as a
    // recording that ends by itself would.
    GuestScreenCaptureEnvironment::StopHandler selfStop;
    // Set while a nextFrame() waits. It is taken out before it is resolved, so a reader that asks
    // again at once can park a new resolver without losing it.
    std::optional<Resolver<std::optional<DisplayRecorder::Frame>>> reader;
    bool stopped = false;
    bool visible = false;
};

class ScriptedRecorder : public GuestDisplayRecording {
public:
    explicit ScriptedRecorder(std::shared_ptr<RecorderScript> script) : script_(std::move(script)) {}
    Task<std::optional<std::string>> start() override {
        // The coroutine keeps its own reference, because the recorder, and `script_` with it, may
        // be destroyed while the start is held.
        auto script = script_;
        if (!script->holdsStart) co_return script->startFailure;
        auto waiting = suspendWith<std::optional<std::string>>([script](Resolver<std::optional<std::string>> resolver) {
            // Cancelling leaves a mark on the script, which the test can check even when the
            // recorder is gone.
            resolver.setOnCancel([script] { script->startCancelled = true; });
            script->starting = resolver;
        });
        auto failure = co_await waiting;
        co_return std::move(failure);
    }
    void stop(bool, std::optional<std::string>, std::optional<std::string> reason) override {
        // A repeated stop leaves no trace, so the recorded reason stays that of the first.
        if (script_->stopped) return;
        script_->stopped = true;
        script_->stopReasons.push_back(reason);
        // Ends a waiting read with no frame. `stopped` is already set here, so a reader that asks
        // again gets an empty answer instead of waiting.
        if (script_->reader) std::exchange(script_->reader, std::nullopt)->resolve(std::nullopt);
    }
    bool isStopped() const override { return script_->stopped; }
    // `visible` stays true after a stop, hence the second condition.
    bool isVisible() const override { return script_->visible && !script_->stopped; }
    Task<std::optional<DisplayRecorder::Frame>> nextFrame() override {
        auto script = script_;
        auto waiting = suspendWith<std::optional<DisplayRecorder::Frame>>(
            [script](Resolver<std::optional<DisplayRecorder::Frame>> resolver) {
                // A read after the stop must be answered here, since the stop has already released
                // its reader and nothing would wake a new one.
                if (script->stopped) resolver.resolve(std::nullopt);
                else script->reader = resolver;
            });
        auto frame = co_await waiting;
        co_return std::move(frame);
    }

private:
    std::shared_ptr<RecorderScript> script_;
};

// Notes how many shares are held at each update: adding one and then removing it, with an update
// after each, leaves 1, 0.
class AwakeShares : public DisplayAwakeShares {
public:
    std::set<Uuid>& shares() override { return shares_; }
    void update() override { updates.push_back(shares_.size()); }
    std::vector<std::size_t> updates;

private:
    std::set<Uuid> shares_;
};

// The scripted session; it must outlive every capture made on its environment.
struct ScriptedCapture {
    GuestScreenDisplay display{7, {0, 0, 1280, 800}};
    bool sessionActive = true, access = true, grantOnRequest = false, wakes = true;
    // Copied from `display`, which must therefore be declared above. Changing `display.bounds`
    // later alters neither this nor `inputBounds`.
    DisplayState state{DisplayCondition::awake, display.bounds};
    std::optional<Rect> inputBounds = display.bounds;
    std::optional<std::string> startFailure;
    bool holdsStart = false;
    // Empty while nobody observes; a test calls it to deliver a workspace notice.
    std::function<void(WorkspaceNotice)> workspace;
    // Inhibitors now held: taking one adds 1 and its release function subtracts 1, so 0 means that
    // all were given back.
    int inhibitors = 0;
    int wakeRequests = 0;
    std::vector<std::shared_ptr<RecorderScript>> recorders;
    std::shared_ptr<AwakeShares> shares = std::make_shared<AwakeShares>();

    GuestScreenCaptureEnvironment environment(std::shared_ptr<Clock> clock) {
        GuestScreenCaptureEnvironment e;
        e.displayAwakeController = shares;
        e.clock = std::move(clock);
        e.sessionActive = [this] { return sessionActive; };
        e.hasAccess = [this] { return access; };
        e.requestAccess = [this] {
            // A granted request also turns `access` on, so that a later hasAccess agrees with it.
            if (grantOnRequest) access = true;
            return grantOnRequest;
        };
        e.hasAccessibilityAccess = [] { return true; };
        e.requestDisplayWake = [this] {
            ++wakeRequests;
            return wakes;
        };
        e.displayState = [this](std::uint32_t id) {
            // Any other id is reported offline with empty bounds, so with the default display 7 a
            // query for 8 finds no usable display.
            return id == display.id ? state : DisplayState{DisplayCondition::offline, {}};
        };
        e.inputBounds = [this](std::uint32_t) { return inputBounds; };
        e.mainDisplay = [this] { return display.id; };
        e.observeWorkspace = [this](std::function<void(WorkspaceNotice)> handler) {
            workspace = handler;
            return std::function<void()>([this] { workspace = nullptr; });
        };
        e.preventIdleSleep = [this]() -> std::optional<std::function<void()>> {
            ++inhibitors;
            return [this] { --inhibitors; };
        };
        e.makeRecorder = [this](GuestScreenDisplay shown, bool capturesCursor,
                                GuestScreenCaptureEnvironment::StopHandler stop)
            -> std::unique_ptr<GuestDisplayRecording> {
            // The start settings are copied now. Changing them on ScriptedCapture affects the next
            // recorder, while one already made is changed through its script.
            auto script = std::make_shared<RecorderScript>();
            script->startFailure = startFailure;
            script->holdsStart = holdsStart;
            script->displays.push_back(shown);
            script->capturesCursor = capturesCursor;
            script->selfStop = std::move(stop);
            recorders.push_back(script);
            return std::make_unique<ScriptedRecorder>(script);
        };
        return e;
    }

    // A frame from the newest recorder, which becomes visible with it.
    void frame(double time, std::shared_ptr<const platform::video::VideoImage> pixels = nullptr) {
        // Runs queued work first, so that a capture just started can make its recorder and park
        // its reader. Without a waiting reader the frame is dropped, though the recorder still
        // becomes visible.
        MainLoop::drain();
        if (recorders.empty()) return;
        auto& script = recorders.back();
        script->visible = true;
        // An empty image takes the place of missing pixels, so a delivered frame never carries a
        // null pointer.
        if (!pixels) pixels = std::make_shared<platform::video::VideoImage>();
        if (script->reader) {
            DisplayRecorder::Frame f{std::move(pixels), time};
            std::exchange(script->reader, std::nullopt)->resolve(std::optional(f));
        }
        // Lets the capture react to the frame before the test goes on to check it.
        MainLoop::drain();
    }
};

}  // namespace vexa::screen::testing
