#pragma once
// What the guest of a guest connection may use on this computer: its access to the terminals (when the
// connection carries a terminal session) and its view of and control over the screen, and a status line
// with the connection's error or, failing that, its control status. The panel keeps no state: it follows
// the guest connection model. Choosing a display starts capture and waits, polling every 30 ms on the
// injected clock, until capture has started or failed, the connection has left connected, or 6 s have
// passed; the screen controls stay busy meanwhile. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "screen/guest_screen_capture.h"
#include "settings/views/guest_terminal_consent.h"
#include "settings/views/permission_picker.h"
#include "settings/views/receiver_screen_controls.h"

namespace vexa::guest {
class GuestConnectionModel;
}

namespace vexa::settings::views {

inline constexpr auto guestCaptureWait = std::chrono::seconds(6);
inline constexpr auto guestCapturePoll = std::chrono::milliseconds(30);

// The guest's terminal level: off unless a guest terminal session; while connecting the host's allowance
// as the viewer heard it, else the host's consent; interact with input consent.
MacServiceLevel guestTerminalLevel(GuestTerminalConsent& consent);

class GuestTerminalControls : public Gtk::Box {
public:
    GuestTerminalControls(std::shared_ptr<GuestTerminalConsent> consent, bool showsLevelNote);
    void refresh();
    MacServicePicker& picker() { return *picker_; }
    MacPermissionNote* note() { return note_.get(); }

private:
    std::shared_ptr<GuestTerminalConsent> consent_;
    bool showsLevelNote_;
    MacServicePicker* picker_ = nullptr;
    Gtk::Box noteRow_{Gtk::Orientation::VERTICAL, 0};
    std::unique_ptr<MacPermissionNote> note_;
    std::vector<Subscription> observations_;
};

class MacGuestServices : public Gtk::Box {
public:
    struct System {
        // No defaults: the guest's settings.
        ReceiverScreenControls::System screen;
        // The capture's environment; none: the live one.
        std::function<screen::GuestScreenCaptureEnvironment()> captureEnvironment;
        std::shared_ptr<Clock> clock;  // none: the system's
        // The terminal row's consent over the connection's terminal session; none: no terminal row.
        GuestTerminalConsentSource terminalConsent;
    };
    MacGuestServices(std::shared_ptr<guest::GuestConnectionModel> guest, bool showsDisplayPicker, bool showsLevelNotes,
                     System system);
    MacGuestServices(std::shared_ptr<guest::GuestConnectionModel> guest, bool showsDisplayPicker, bool showsLevelNotes,
                     GuestTerminalConsentSource terminalConsent)
        : MacGuestServices(std::move(guest), showsDisplayPicker, showsLevelNotes, withConsent(std::move(terminalConsent))) {}
    ~MacGuestServices() override;

    void refresh();
    ReceiverScreenControls& screen() { return *screen_; }
    GuestTerminalControls* terminal() { return terminal_; }
    Gtk::Label& status() { return status_; }
    ScreenInputs screenInputs() const;

    // The two actions the screen controls call.
    static Task<void> guestDisplay(std::weak_ptr<guest::GuestConnectionModel> weak, std::optional<std::uint32_t> display,
                                   std::function<screen::GuestScreenCaptureEnvironment()> environment,
                                   std::shared_ptr<Clock> clock);
    static Task<void> guestControl(std::weak_ptr<guest::GuestConnectionModel> weak, bool allowed);

private:
    static System withConsent(GuestTerminalConsentSource terminalConsent) {
        System system;
        system.terminalConsent = std::move(terminalConsent);
        return system;
    }
    void observe();

    std::shared_ptr<guest::GuestConnectionModel> guest_;
    bool showsLevelNotes_;
    System system_;
    Gtk::Box terminalRow_{Gtk::Orientation::HORIZONTAL, 12};
    GuestTerminalControls* terminal_ = nullptr;
    std::shared_ptr<session::SessionModel> terminalSession_;
    ReceiverScreenControls* screen_ = nullptr;
    Gtk::Label status_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool queued_ = false;
    std::vector<Subscription> observations_;
};

}  // namespace vexa::settings::views
