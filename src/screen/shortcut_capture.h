#pragma once
// Capture of the desktop's own shortcuts while the viewer sends them to the host: the desktop's key
// handling is held off (on X a keyboard grab), and every key press the surface sent is taken away
// locally together with its release.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace vexa::screen {

enum class ScreenCaptureStatus { idle, active, appEventsOnly };

// Holding off the desktop's shortcuts for one window.
class SystemShortcutInhibitor {
public:
    virtual ~SystemShortcutInhibitor() = default;
    // True when the desktop's shortcuts are held off afterwards.
    virtual bool inhibit() = 0;
    virtual void restore() = 0;
};

class ScreenShortcutCapture {
public:
    enum class EventType { keyDown, keyUp, flagsChanged };
    // True: the surface sent the event to the host and it must not act locally.
    using Forward = std::function<bool(EventType, std::uint16_t keyCode)>;

    explicit ScreenShortcutCapture(std::shared_ptr<SystemShortcutInhibitor> inhibitor);

    Forward forward;
    std::function<void()> interrupted;

    // True when the capture runs afterwards (also when it already ran).
    bool start();
    void stop();
    bool isRunning() const { return running_; }
    // The decision for one event: true takes it away. `fromThisProcess`: posted by the application.
    bool handle(EventType type, std::uint16_t keyCode, bool fromThisProcess = false);
    // The desktop ended the hold: owed releases are forgotten, the owner told, and the hold asked again.
    void handleInterruption();
    const std::set<std::uint16_t>& swallowedKeys() const { return swallowed_; }

private:
    std::shared_ptr<SystemShortcutInhibitor> inhibitor_;
    bool running_ = false;
    std::set<std::uint16_t> swallowed_;
};

}  // namespace vexa::screen
