#pragma once
// The desktop portal's screen cast and remote desktop (org.freedesktop.portal.Desktop), which any current
// Wayland desktop offers to applications outside its own shell. Starting a session shows the desktop's own
// dialog, which is the person's consent; the portal then hands back a restore token, kept in the keychain,
// so that the next session starts without asking until the person revokes it (or the desktop forgets it).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/mutter_desktop.h"
#include "platform/keychain/keychain.h"

namespace vexa::platform::capture {

// The portal is on the bus. `busAddress` empty: the session bus.
bool desktopPortalExists(const std::string& busAddress = {});

// Where the restore tokens are kept: one item per use (capture, input) under one service.
inline constexpr const char* portalTokenService = "dev.quenmor.vexa.desktop-portal";

struct PortalRequest {
    std::string busAddress;  // empty: the session bus
    bool input = false;      // a remote-desktop session (pointer and keyboard) rather than a screen cast alone
    bool multipleMonitors = false;
    CursorMode cursor = CursorMode::metadata;
    std::shared_ptr<keychain::Keychain> keychain;  // none: no token kept, the dialog every time
    std::string tokenAccount;                      // the keychain account of this use's token
};

// Why a portal session did not start.
enum class PortalFailure { none, refused, failed };

class PortalDesktopSession : public DesktopSession {
public:
    // Creates, selects and starts a session; the portal's dialog, when it shows one, is answered before this
    // returns. None with the portal's answer in `error` and the kind of failure in `failure`.
    static std::shared_ptr<PortalDesktopSession> open(const PortalRequest& request, std::string& error,
                                                      PortalFailure& failure);
    ~PortalDesktopSession() override;

    void stop() override;
    bool isClosed() const override;
    void onClosed(std::function<void()> closed) override;
    std::vector<Stream> streams() const override;
    int openPipeWireRemote(std::string& error) override;

    bool pointerMotionAbsolute(const Stream& stream, double x, double y) override;
    bool pointerButton(std::int32_t evdevButton, bool down) override;
    bool pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override;
    bool keyboardKeycode(std::uint32_t evdev, bool down) override;
    bool keyboardKeysym(std::uint32_t keysym, bool down) override;

private:
    struct State;
    explicit PortalDesktopSession(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// What a recorder or the input asks of the desktop.
struct DesktopSessionRequest {
    std::string busAddress;                 // empty: the session bus
    bool input = false;                     // pointer and keyboard too
    std::vector<WaylandMonitor> monitors;   // to record
    CursorMode cursor = CursorMode::metadata;
    std::shared_ptr<keychain::Keychain> keychain;  // for the portal's token; none: the system's
};

// The portal's session when the desktop has the portal (its dialog is the consent), else one of the
// compositor's own services. None with the desktop's answer in `answer`.
std::shared_ptr<DesktopSession> openDesktopSession(const DesktopSessionRequest& request, std::string& answer);

// Forgets the consent a token stands for: the next session asks again.
void forgetPortalConsent(keychain::Keychain& keychain, const std::string& tokenAccount);

}  // namespace vexa::platform::capture
