/*
 * Decides which key events are taken away while the desktop's shortcuts are held off. Each press
 * that was forwarded leaves its key code in a set, and the release is judged by that set alone.
 */
#include "screen/shortcut_capture.h"

namespace vexa::screen {

ScreenShortcutCapture::ScreenShortcutCapture(std::shared_ptr<SystemShortcutInhibitor> inhibitor)
    : inhibitor_(std::move(inhibitor)) {}

bool ScreenShortcutCapture::start() {
    if (running_) return true;
    if (!inhibitor_ || !inhibitor_->inhibit()) return false;
    running_ = true;
    return true;
}

void ScreenShortcutCapture::stop() {
    // Stopped before the hold is given back, so that its end is not taken for an interruption.
    const bool wasRunning = running_;
    running_ = false;
    swallowed_.clear();
    if (wasRunning && inhibitor_) inhibitor_->restore();
}

bool ScreenShortcutCapture::handle(EventType type, std::uint16_t keyCode, bool fromThisProcess) {
    if (fromThisProcess) return false;
    if (type == EventType::keyUp) return swallowed_.erase(keyCode) > 0;
    if (!forward || !forward(type, keyCode)) return false;
    if (type == EventType::keyDown) swallowed_.insert(keyCode);
    return true;
}

void ScreenShortcutCapture::handleInterruption() {
    swallowed_.clear();
    if (interrupted) interrupted();
    // Checked after the callback, so an owner that calls stop() there does not get a new hold.
    if (running_ && inhibitor_) inhibitor_->inhibit();
}

}  // namespace vexa::screen
