#pragma once
// A Wayland desktop's own screen-cast and remote-desktop services, as GNOME's compositor offers them on the
// session bus (org.gnome.Mutter.ScreenCast, org.gnome.Mutter.RemoteDesktop, org.gnome.Mutter.DisplayConfig).
// One `MutterDesktopSession` is one remote-desktop session with its linked screen-cast session: the
// monitors it records become PipeWire streams, and input posted on it lands in the compositor as if
// from its own devices. The compositor ends both sessions when our bus connection goes away.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/x11_displays.h"

namespace vexa::platform::capture {

// The session is a Wayland one: WAYLAND_DISPLAY is set, or XDG_SESSION_TYPE says so.
bool isWaylandSession();

struct WaylandMonitor {
    std::string connector;  // "Meta-0", "HDMI-1": the name displays are known by
    Rect bounds;            // in the compositor's logical pixels
    bool isMain = false;
    // The monitor's pixels per logical pixel of `bounds`: its scale where the compositor lays monitors out
    // in logical pixels, else 1. The streams and their input use the monitor's pixels.
    double pixelsPerPoint = 1;
    bool operator==(const WaylandMonitor&) const = default;
};

// The display identifier of a connector: stable across runs, as settings keyed by display need. Never 0.
std::uint32_t waylandDisplayID(const std::string& connector);

// The compositor's active monitors; empty without the service. `busAddress` empty: the session bus.
std::vector<WaylandMonitor> waylandMonitors(const std::string& busAddress = {});
// The compositor's monitors asleep (its power-save mode is not "on").
bool waylandScreensAsleep(const std::string& busAddress = {});
// Turns the compositor's monitors on; false without the service.
bool waylandRequestWake(const std::string& busAddress = {});

// The screen-cast service is on the bus.
bool screenCastServiceExists(const std::string& busAddress = {});
// The desktop's last refusal of a screen-cast or remote-desktop session (its answer), process-wide: a
// refusal, or a session the desktop closed, ends the consent until it is asked for again.
std::optional<std::string> desktopRefusal();
void recordDesktopRefusal(const std::string& answer);
void clearDesktopRefusal();

enum class CursorMode : std::uint32_t { hidden = 0, embedded = 1, metadata = 2 };

// A session of the desktop's that records monitors and posts input, whichever service holds it.
class DesktopSession {
public:
    struct Stream {
        std::string path;  // the compositor's stream object, when the compositor's own service holds it
        WaylandMonitor monitor;
        std::uint32_t node = 0;  // the PipeWire node, once the session started
    };

    virtual ~DesktopSession() = default;
    // Ends the session (also when the desktop closed it).
    virtual void stop() = 0;
    virtual bool isClosed() const = 0;
    // Called once, on a thread of the session's, when the desktop closes the session.
    virtual void onClosed(std::function<void()> closed) = 0;
    virtual std::vector<Stream> streams() const = 0;
    // The PipeWire remote the streams are on, a descriptor the caller owns; -1 without an error: the
    // session's own PipeWire daemon.
    virtual int openPipeWireRemote(std::string& error) {
        (void)error;
        return -1;
    }

    // Input, posted as the desktop's own devices, the position in the stream's pixels. False when the
    // call failed.
    virtual bool pointerMotionAbsolute(const Stream& stream, double x, double y) = 0;
    virtual bool pointerButton(std::int32_t evdevButton, bool down) = 0;
    // Axis 0 vertical (positive: down), 1 horizontal (positive: right).
    virtual bool pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) = 0;
    virtual bool keyboardKeycode(std::uint32_t evdev, bool down) = 0;
    virtual bool keyboardKeysym(std::uint32_t keysym, bool down) = 0;
};

class MutterDesktopSession : public DesktopSession {
public:
    // A new remote-desktop session and its screen-cast session; none with the service's answer in `error`.
    static std::shared_ptr<MutterDesktopSession> open(const std::string& busAddress, std::string& error);
    ~MutterDesktopSession() override;
    MutterDesktopSession(const MutterDesktopSession&) = delete;
    MutterDesktopSession& operator=(const MutterDesktopSession&) = delete;

    // Before start: adds a stream of the monitor; false with the service's answer in `error`.
    bool recordMonitor(const WaylandMonitor& monitor, CursorMode cursor, std::string& error);
    // Starts the sessions and waits for every stream's PipeWire node.
    bool start(std::string& error);
    void stop() override;
    bool isClosed() const override;
    void onClosed(std::function<void()> closed) override;
    std::vector<Stream> streams() const override;

    bool pointerMotionAbsolute(const Stream& stream, double x, double y) override;
    bool pointerButton(std::int32_t evdevButton, bool down) override;
    bool pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override;
    bool keyboardKeycode(std::uint32_t evdev, bool down) override;
    bool keyboardKeysym(std::uint32_t keysym, bool down) override;

private:
    struct State;
    explicit MutterDesktopSession(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace vexa::platform::capture
