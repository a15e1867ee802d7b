#pragma once
// A paired device's agent controls on its page: the switch that exposes it to agents, a note while the
// service is off, and the button that opens its seven permissions in a modal window. Both follow the
// settings whenever they change.
#include <gtkmm.h>

#include <memory>
#include <vector>

#include "agent/mcp_service.h"
#include "agent/mcp_settings.h"
#include "base/signal.h"

namespace vexa::agent::views {

// The device's permissions, one switch per permission; switching one also switches what depends on it.
class MCPDevicePermissions : public Gtk::Window {
public:
    MCPDevicePermissions(MCPPeer peer, std::shared_ptr<MCPSettings> settings);
    Gtk::Switch& toggle(MCPAccess access);

private:
    void refresh();
    MCPPeer peer_;
    std::shared_ptr<MCPSettings> settings_;
    std::vector<std::pair<MCPAccess, Gtk::Switch*>> switches_;
    bool refreshing_ = false;
    Subscription changes_;
};

class MCPDeviceControls : public Gtk::Box {
public:
    // `blocks` are further parts of the card (the page composes them), each below a divider.
    MCPDeviceControls(MCPPeer peer, std::shared_ptr<MCPSettings> settings, std::vector<Gtk::Widget*> blocks = {});
    ~MCPDeviceControls() override;

    Gtk::Switch& exposed() { return exposed_; }
    MCPDevicePermissions* permissions() { return permissions_.get(); }
    void openPermissions();

private:
    void refresh();
    MCPPeer peer_;
    std::shared_ptr<MCPSettings> settings_;
    Gtk::Switch exposed_;
    Gtk::Label globalOff_;
    bool refreshing_ = false;
    std::unique_ptr<MCPDevicePermissions> permissions_;
    Subscription changes_;
};

}  // namespace vexa::agent::views
