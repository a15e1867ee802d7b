#pragma once
// The changes of this session's displays that a shared screen follows: RandR's screen, CRTC and output
// changes (a display turned on, off, moved or resized), the screen saver blanking or waking the screens,
// and the system waking from sleep (logind's PrepareForSleep(false)). Each burst of them is one call of
// `changed`, on the main thread, posted rather than made inside the X or D-Bus callback, so `changed` may
// drop the watch.
#include <functional>
#include <memory>

namespace vexa::platform::capture {

class DisplayChanges : public std::enable_shared_from_this<DisplayChanges> {
public:
    // Watches until the result goes: the X server of $DISPLAY when there is one, logind when there is a
    // system bus. Main thread.
    static std::shared_ptr<DisplayChanges> watch(std::function<void()> changed);
    ~DisplayChanges();
    DisplayChanges(const DisplayChanges&) = delete;
    DisplayChanges& operator=(const DisplayChanges&) = delete;

private:
    DisplayChanges() = default;
    void post();

    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace vexa::platform::capture
