#include "agent/views/mcp_device_controls.h"

#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"

namespace vexa::agent::views {

MCPDevicePermissions::MCPDevicePermissions(MCPPeer peer, std::shared_ptr<MCPSettings> settings)
    : peer_(std::move(peer)), settings_(std::move(settings)) {
    set_name("mcp.device.permissions.sheet");
    set_title(peer_.name);
    set_modal(true);
    set_default_size(460, 390);
    set_size_request(400, 350);

    auto* stack = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    header->set_margin(16);
    auto* name = Gtk::make_managed<Gtk::Label>(peer_.name);
    name->add_css_class("vexa-title-3");
    name->add_css_class("vexa-bold");
    name->set_hexpand(true);
    name->set_xalign(0);
    name->set_ellipsize(Pango::EllipsizeMode::END);
    header->append(*name);
    auto* done = Gtk::make_managed<Gtk::Button>(localized("action.done"));
    ui::identify(*done, "mcp.device.permissions.done", localized("action.done"));
    ui::stylePrimary(*done);
    done->signal_clicked().connect([this] { set_visible(false); });
    header->append(*done);
    stack->append(*header);
    stack->append(*Gtk::make_managed<Gtk::Separator>());

    auto* form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    form->set_margin(16);
    auto* heading = Gtk::make_managed<Gtk::Label>(localized("mcp.device.permissions"));
    heading->add_css_class("heading");
    heading->set_xalign(0);
    form->append(*heading);
    const std::string device = peer_.registration.string();
    for (auto access : allMCPAccess) {
        auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
        auto* label = Gtk::make_managed<Gtk::Label>(title(access));
        label->set_hexpand(true);
        label->set_xalign(0);
        line->append(*label);
        auto* toggle = Gtk::make_managed<Gtk::Switch>();
        ui::identify(*toggle, "mcp.access." + std::string(rawName(access)), title(access));
        toggle->property_active().signal_changed().connect([this, access, toggle, device] {
            if (!refreshing_) settings_->setAccess(access, toggle->get_active(), device);
        });
        line->append(*toggle);
        form->append(*line);
        switches_.emplace_back(access, toggle);
    }
    stack->append(*form);
    set_child(*stack);

    // Return is the default action: it closes the window.
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType) {
            if (key != GDK_KEY_Return && key != GDK_KEY_KP_Enter) return false;
            set_visible(false);
            return true;
        },
        false);
    add_controller(keys);
    signal_close_request().connect(
        [this] {
            set_visible(false);
            return true;
        },
        false);

    changes_ = settings_->configChanged().connect([this](const MCPSettings::Configuration&) { refresh(); });
    refresh();
}

Gtk::Switch& MCPDevicePermissions::toggle(MCPAccess access) {
    for (auto& [each, toggle] : switches_)
        if (each == access) return *toggle;
    return *switches_.front().second;
}

void MCPDevicePermissions::refresh() {
    refreshing_ = true;
    const auto granted = settings_->access(peer_.registration.string());
    for (auto& [access, toggle] : switches_) toggle->set_active(granted.contains(access));
    refreshing_ = false;
}

MCPDeviceControls::MCPDeviceControls(MCPPeer peer, std::shared_ptr<MCPSettings> settings,
                                     std::vector<Gtk::Widget*> blocks)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8), peer_(std::move(peer)), settings_(std::move(settings)) {
    set_name("mcp.device.controls");
    ui::installStyles();
    // A header for assistive technologies; a label's role can only be given when it is made.
    auto* heading = Gtk::manage(Glib::wrap(GTK_LABEL(g_object_new(GTK_TYPE_LABEL, "label",
                                                                  localized("mcp.destination.settings").c_str(),
                                                                  "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING,
                                                                  nullptr))));
    heading->set_name("mcp.destination.settings");
    heading->add_css_class("vexa-headline");
    heading->set_xalign(0);
    append(*heading);

    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    card->add_css_class("vexa-plain-card");
    auto* agent = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    agent->set_margin(16);
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("network-workgroup-symbolic");
    line->append(*icon);
    auto* label = Gtk::make_managed<Gtk::Label>(localized("mcp.list.expose"));
    label->add_css_class("heading");
    label->set_hexpand(true);
    label->set_xalign(0);
    line->append(*label);
    ui::identify(exposed_, "peer.mcp.enabled", localized("mcp.list.expose"));
    exposed_.set_valign(Gtk::Align::CENTER);
    exposed_.property_active().signal_changed().connect([this] {
        if (!refreshing_) settings_->setDeviceEnabled(exposed_.get_active(), peer_.registration.string());
    });
    line->append(exposed_);
    agent->append(*line);
    globalOff_.set_text(localized("mcp.device.globaloff"));
    globalOff_.set_name("mcp.device.globaloff");
    globalOff_.add_css_class("vexa-callout");
    globalOff_.add_css_class("dim-label");
    globalOff_.set_xalign(0);
    globalOff_.set_wrap(true);
    agent->append(globalOff_);
    auto* edit = Gtk::make_managed<Gtk::Button>();
    auto* editContent = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* editIcon = Gtk::make_managed<Gtk::Image>();
    editIcon->set_from_icon_name("preferences-system-symbolic");
    editContent->append(*editIcon);
    editContent->append(*Gtk::make_managed<Gtk::Label>(localized("mcp.device.permissions")));
    edit->set_child(*editContent);
    ui::styleToolbar(*edit);
    edit->set_halign(Gtk::Align::START);
    ui::identify(*edit, "peer.mcp.permissions", localized("mcp.device.permissions"));
    edit->signal_clicked().connect([this] { openPermissions(); });
    agent->append(*edit);
    card->append(*agent);
    for (auto* block : blocks) {
        card->append(*Gtk::make_managed<Gtk::Separator>());
        block->set_margin(16);
        card->append(*block);
    }
    append(*card);

    changes_ = settings_->configChanged().connect([this](const MCPSettings::Configuration&) { refresh(); });
    refresh();
}

MCPDeviceControls::~MCPDeviceControls() {
    if (permissions_) permissions_->destroy();
}

void MCPDeviceControls::openPermissions() {
    if (!permissions_) permissions_ = std::make_unique<MCPDevicePermissions>(peer_, settings_);
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) permissions_->set_transient_for(*window);
    permissions_->present();
}

void MCPDeviceControls::refresh() {
    refreshing_ = true;
    const auto& config = settings_->config();
    exposed_.set_active(config.enabledDevices.contains(peer_.registration.string()));
    globalOff_.set_visible(!config.enabled);
    refreshing_ = false;
}

}  // namespace vexa::agent::views
