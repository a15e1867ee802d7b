#pragma once
// Settings › Connections: the push gateway this computer uses (its address and the authority it trusts)
// and the STUN server its connections ask, each changed or removed here. A change is stored, handed to the
// setup model's gateway and STUN setting at once and followed by `registerAgain`, so that the next
// registration and pairing use it without a restart. Main thread only.
#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/own_device.h"

namespace vexa::settings::views {

class GatewaySettingsRows : public Gtk::Box {
public:
    // `authorityFolder`: where the app keeps its copy of the gateway's authority.
    GatewaySettingsRows(std::shared_ptr<session::OwnDevice> setup, std::function<void()> registerAgain,
                        std::filesystem::path authorityFolder = defaultAuthorityFolder());
    static std::filesystem::path defaultAuthorityFolder();

    Gtk::Entry& address() { return address_; }
    Gtk::Entry& authority() { return authority_; }
    Gtk::Button& change() { return change_; }
    Gtk::Button& remove() { return remove_; }
    Gtk::Entry& stun() { return stun_; }
    Gtk::Button& stunChange() { return stunChange_; }
    Gtk::Label& problem() { return problem_; }
    Gtk::Label& stunState() { return stunState_; }

    // The gateway in the rows: stored and used, or the reason it was refused shown (nothing changes then).
    // An empty authority row means the system's trust; a file named there is read off the main thread
    // first, and Change waits meanwhile.
    void applyGateway();
    bool applying() const { return applying_; }
    void removeGateway();
    // The STUN server in its row; empty text removes it.
    std::optional<std::string> applySTUN();
    // The rows as the settings hold them now.
    void refresh();

private:
    void show(const std::optional<std::string>& problem);

    std::shared_ptr<session::OwnDevice> setup_;
    std::function<void()> registerAgain_;
    std::filesystem::path authorityFolder_;
    Gtk::Entry address_, authority_, stun_;
    Gtk::Button change_, remove_, stunChange_;
    Gtk::Label state_, problem_, stunState_;
    bool applying_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::settings::views
