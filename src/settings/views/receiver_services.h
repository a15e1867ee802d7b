#pragma once
// What one paired device may use on this computer: the terminal (with image paste), the screen, shared
// folders and the browser, side by side in columns, one under the other in a popover, or as cards in a
// device's detail page. The panel owns no data: it reads the device's effective permissions from the
// device's own face on every change and writes each choice back through it, which stores it and
// applies it to live connections. The browser control, the download check switch and the notification
// switch belong to other folders' views: the composer hands them in. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "notifications/terminal_person.h"
#include "settings/views/receiver_screen_controls.h"
#include "settings/views/shared_folder_controls.h"

namespace vexa::screen {
class PeerScreenHosting;
class ScreenSession;
}

namespace vexa::session {
class LinkStatus;
class OwnDevice;
}  // namespace vexa::session

namespace vexa::settings::views {

class MacReceiverServices : public Gtk::Box {
public:
    enum class Layout { columns, popover, detail };
    struct Options {
        double columnWidth = pickerWidth;
        int columnCount = 4;
        bool showsColumnLabels = false;
        bool showsDisplayPicker = true;
        Layout layout = Layout::columns;
    };
    using Model = std::shared_ptr<session::OwnDevice>;
    using Session = std::shared_ptr<session::LinkStatus>;
    struct Parts {
        // The device's browser access control; none leaves the browser service empty.
        std::function<Gtk::Widget*(const Model& model, const std::string& peer)> browserControl;
        // The compact download check switch of a registration, stored in `defaults`.
        std::function<Gtk::Widget*(const std::shared_ptr<UserDefaults>& defaults, const Uuid& registration)> gatekeeper;
        // The device's terminal notification switch, for the session serving it (the model itself when none).
        std::function<Gtk::Widget*(const Model& model, const Session& session, const std::string& peer)> notifications;
        // The screen hosting of a session serving the device; none: no screen is served to it here.
        std::function<std::shared_ptr<screen::PeerScreenHosting>(const session::LinkStatus& session)> hosting;
        // The screen block's system; no defaults: the model's settings.
        ReceiverScreenControls::System screen;
        // The UUID text of a shareable display, and the online display a UUID text names; none: RandR's.
        std::function<std::optional<std::string>(std::uint32_t)> displayUUID;
        std::function<std::optional<std::uint32_t>(const std::string&)> displayID;
        MacSharedFolderControls::Chooser chooser = MacSharedFolderControls::systemChooser();
    };

    MacReceiverServices(Model model, std::string fingerprint, Options options, Parts parts);
    ~MacReceiverServices() override;

    // Reads the permissions again.
    void refresh();

    // The device's permissions as the panel reads them: the model's, with the assigned display resolved.
    notifications::ReceiverPermissions snapshot() const;
    // The session serving this device: its concurrent incoming session, or the model when it is connected
    // to the device itself; none otherwise.
    Session servingSession() const;
    // The screen that session serves this device now (its audio note and microphone controls follow it);
    // none while none runs. Watches the session's hosting for the next one.
    std::shared_ptr<screen::ScreenSession> hostedScreen();

    MacServicePicker& terminalPicker() { return *terminalPicker_; }
    Gtk::Switch& imagePaste() { return imagePaste_; }
    ReceiverScreenControls& screen() { return *screen_; }
    MacSharedFolderControls& folders() { return *folders_; }
    Gtk::Widget* browser() { return browser_; }
    Gtk::Widget* gatekeeper() { return gatekeeper_; }
    Gtk::Widget* notifications() { return notifications_; }
    Layout layout() const { return options_.layout; }
    // The four service columns of the columns layout, in order; empty in the other layouts.
    const std::vector<Gtk::Widget*>& columns() const { return columns_; }

private:
    Gtk::Widget& terminalService();
    Gtk::Widget& screenService();
    Gtk::Widget& filesService(bool withGatekeeper);
    Gtk::Widget& browserService();
    void arrangeColumns();
    void arrangePopover();
    void arrangeDetail();
    ScreenInputs screenInputs(const notifications::ReceiverPermissions& permissions) const;

    Model model_;
    std::string fingerprint_;
    Options options_;
    Parts parts_;

    MacServicePicker* terminalPicker_ = nullptr;
    Gtk::Switch imagePaste_;
    ReceiverScreenControls* screen_ = nullptr;
    MacSharedFolderControls* folders_ = nullptr;
    Gtk::Widget* browser_ = nullptr;
    Gtk::Widget* gatekeeper_ = nullptr;
    Gtk::Widget* notifications_ = nullptr;
    std::vector<Gtk::Widget*> columns_;
    bool refreshing_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<Subscription> observations_;
    std::weak_ptr<screen::PeerScreenHosting> watchedHosting_;
    Subscription hostedWatch_;
};

}  // namespace vexa::settings::views
