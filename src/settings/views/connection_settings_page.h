#pragma once
// The connection page of the settings window: this computer's fingerprint, the connection routes, the
// push gateway and STUN server, the cloud database, the personal device directory, the certificate authorities shared with peers and the
// removal of all pairings, in that order, then the setup model's last error while it holds one. The
// groups are other folders' views, built by the window; the page places them and adds two behaviours:
// the error line follows the model at once (selectable, shown as stored), and a setup model that has
// ended is brought back to rest when the page is shown or the model ends while it is. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>

#include "base/task.h"
#include "session/own_device.h"

namespace vexa::settings::views {

struct ConnectionSettingsGroups {
    Gtk::Widget* fingerprint = nullptr;
    Gtk::Widget* routes = nullptr;
    Gtk::Widget* gateway = nullptr;
    Gtk::Widget* cloudDatabase = nullptr;
    Gtk::Widget* directory = nullptr;
    Gtk::Widget* authorities = nullptr;
    Gtk::Widget* reset = nullptr;
};

class ConnectionSettingsPage : public Gtk::Box {
public:
    // `connectionSelected` reads whether the window shows the connection section now.
    ConnectionSettingsPage(std::shared_ptr<session::OwnDevice> setup, std::function<bool()> connectionSelected,
                           ConnectionSettingsGroups groups);
    ~ConnectionSettingsPage() override;

    Gtk::Label& errorLine() { return error_; }
    // Reads the model again: the error line, and the reset task when its condition changed.
    void refresh();

    // Cancels the exchange of an ended model and disconnects it, unless it was already resetting or the
    // section was left meanwhile.
    static Task<void> resetEndedSetup(std::weak_ptr<session::OwnDevice> setup,
                                      std::function<bool()> connectionSelected);

private:
    bool condition() const;

    std::shared_ptr<session::OwnDevice> setup_;
    std::function<bool()> connectionSelected_;
    Gtk::Label error_;
    std::optional<bool> keyedOn_;
    ScopedTask reset_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
    Subscription changes_;
};

}  // namespace vexa::settings::views
