#pragma once
// The X session's displays as screen sharing sees them: RandR CRTC bounds in root-window pixels, the
// primary output as the main display, the screen saver (and DPMS, where the server has it) as sleep.
// X11 has no capture permission: nothing here stops a capture; the device's screen permission is the gate.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa::platform::capture {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};
struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct GuestScreenDisplay {
    std::uint32_t id = 0;  // the RandR output
    Rect bounds;
    bool operator==(const GuestScreenDisplay&) const = default;

    // A point of the display as fractions of its size, each in [0, 1); none outside it.
    std::optional<Point> normalizedPoint(Point p) const;
    // The point a unit point names, at most one point before the far edges.
    std::optional<Point> screenPoint(Point unit) const;
};

struct GuestScreenDisplayOption {
    std::uint32_t id = 0;
    std::string name;
    bool isMain = false;
    bool operator==(const GuestScreenDisplayOption&) const = default;
};

enum class DisplayCondition { offline, asleep, awake, inactive };
struct DisplayState {
    DisplayCondition condition = DisplayCondition::offline;
    Rect bounds;  // when awake
    bool operator==(const DisplayState&) const = default;
};

// Connected outputs driven by a CRTC, main first, then by name (numbers by value), then by id.
std::vector<GuestScreenDisplayOption> shareableDisplays();
// Orders options as shareableDisplays does.
void sortDisplayOptions(std::vector<GuestScreenDisplayOption>& options);
// Id 0 or a disconnected output: offline; connected without a CRTC: inactive; screens blanked: asleep.
DisplayState displayState(std::uint32_t id);
// The screen saver is on, or DPMS has the monitors off.
bool screensAsleep();
// Resets the screen saver and turns DPMS monitors on; false without an X server.
bool requestDisplayWake();
// Whether names compare as a file browser orders them: embedded numbers by value.
bool naturalLess(const std::string& a, const std::string& b);

}  // namespace vexa::platform::capture
