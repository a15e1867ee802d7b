#pragma once
// A private X server for capture tests, so that no other test's windows cover what is drawn: Xvfb by
// default; DISPLAY points at it while it lives.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/video/video_image.h"

namespace vexa::platform::capture::testing {

class PrivateXServer {
public:
    // Nothing when the server does not come up.
    static std::unique_ptr<PrivateXServer> startXvfb(int width, int height);
    ~PrivateXServer();
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// An override-redirect window showing a BGRA picture at (x, y) of the root window.
class PatternWindow {
public:
    PatternWindow(const video::VideoImage& image, int x, int y);
    ~PatternWindow();
    // Replaces the shown picture (same size).
    void show(const video::VideoImage& image);
    bool ok() const { return ok_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    bool ok_ = false;
};

// Moves the pointer to root coordinates.
void warpPointer(int x, int y);
// Blanks the screens through the saver, or resets it (what `xset s activate` and `xset s reset` do).
void forceScreenSaver(bool on);

// Large soft shapes that survive scaling and coding.
std::shared_ptr<video::VideoImage> testPattern(int width, int height, int shift = 0);

}  // namespace vexa::platform::capture::testing
