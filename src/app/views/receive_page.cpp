#include "app/views/receive_page.h"

#include <memory>

#include "base/strings.h"
#include "dashboard/palette.h"
#include "dashboard/views/drawing.h"
#include "settings/views/permission_picker.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::app::views {

using settings::views::MacServiceLevel;

MacServiceLevel terminalLevel(const notifications::ReceiverPermissions& permissions) {
    if (!permissions.terminal) return MacServiceLevel::off;
    return permissions.input ? MacServiceLevel::interact : MacServiceLevel::view;
}

ReceivePageFacts receivePageFacts(
    const std::vector<dashboard::PermissionDevice>& devices,
    const std::function<notifications::ReceiverPermissions(const std::string&)>& permissions,
    std::optional<std::string> focused,
    const std::function<notifications::DeviceToggleState(const std::string&)>& notificationSwitch) {
    ReceivePageFacts facts;
    for (const auto& device : devices) {
        const auto granted = permissions ? permissions(device.id()) : notifications::ReceiverPermissions{};
        facts.devices.push_back({device.id(), device.name, device.symbol, terminalLevel(granted), granted.imagePaste,
                                 notificationSwitch ? notificationSwitch(device.id())
                                                    : notifications::DeviceToggleState{}});
    }
    // A focus on a device no longer listed focuses nothing.
    for (const auto& device : facts.devices)
        if (focused && device.id == *focused) facts.focused = focused;
    return facts;
}

namespace {

const char* levelHint(MacServiceLevel level) {
    switch (level) {
        case MacServiceLevel::off:
            return "terminal.level.off.hint";
        case MacServiceLevel::view:
            return "terminal.level.view.hint";
        case MacServiceLevel::interact:
            return "terminal.level.input.hint";
    }
    return "terminal.level.off.hint";
}

}  // namespace

ReceivePermissionsPage::ReceivePermissionsPage(const ReceivePageFacts& facts, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12), actions_(std::move(actions)) {
    set_name("mac.detail.permissions");
    set_margin(24);
    ui::installStyles();
    auto* title = Gtk::make_managed<Gtk::Label>(localized("permissions.title"));
    title->set_name("mac.detail.title");
    title->set_xalign(0);
    title->add_css_class("title-3");
    append(*title);
    if (facts.devices.empty()) {
        auto* empty = Gtk::make_managed<Gtk::Label>(localized("permissions.empty.title"));
        empty->set_name("receive.empty");
        empty->set_xalign(0);
        empty->add_css_class("heading");
        append(*empty);
        auto* detail = Gtk::make_managed<Gtk::Label>(localized("permissions.empty.detail"));
        detail->set_xalign(0);
        detail->set_wrap(true);
        detail->add_css_class("vexa-secondary-text");
        append(*detail);
        return;
    }
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller->set_vexpand(true);
    scroller->set_propagate_natural_height(true);
    auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    for (const auto& device : facts.devices)
        list->append(*makeRow(device, facts.focused && *facts.focused == device.id));
    scroller->set_child(*list);
    append(*scroller);
}

Gtk::Widget* ReceivePermissionsPage::makeRow(const ReceiveDeviceFacts& device, bool focused) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    row->set_name("receive.device.row");
    row->add_css_class("card");
    if (focused) row->add_css_class("vexa-selected");
    row->set_margin_bottom(4);

    auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    label->set_margin(12);
    label->set_margin_bottom(0);
    label->append(*Gtk::make_managed<dashboard::views::ConnectionGlyph>(
        device.symbol, 32,
        dashboard::views::ConnectionGlyph::Colours{dashboard::palette::connectedGreen,
                                                   dashboard::palette::connectedGreen,
                                                   dashboard::palette::connectedGreen, 0.09, 0.17}));
    auto* name = Gtk::make_managed<Gtk::Label>(device.name);
    name->add_css_class("heading");
    name->set_xalign(0);
    name->set_hexpand(true);
    name->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    name->set_lines(2);
    label->append(*name);
    auto* badge = Gtk::make_managed<Gtk::Label>(localized("connection.incoming.mac.badge"));
    badge->add_css_class("caption");
    badge->add_css_class("vexa-accent-text");
    label->append(*badge);
    row->append(*label);

    // The terminal service: its level, and image paste, which needs input.
    auto* terminal = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 5);
    terminal->set_margin(12);
    terminal->set_margin_top(0);
    auto* caption = Gtk::make_managed<Gtk::Label>(localized("terminal.title"));
    caption->add_css_class("caption");
    caption->add_css_class("vexa-secondary-text");
    caption->set_xalign(0);
    terminal->append(*caption);
    const std::string id = device.id;
    auto* picker = Gtk::make_managed<settings::views::MacServicePicker>(
        localized("terminal.title"), localized("terminal.input.title"), [this, id](MacServiceLevel level) {
            if (actions_.setTerminalLevel) actions_.setTerminalLevel(id, level);
        });
    picker->set_name("receive.terminal");
    picker->setLevel(device.terminal);
    picker->set_tooltip_text(localized(levelHint(device.terminal)));
    picker->set_halign(Gtk::Align::START);
    terminal->append(*picker);
    auto* paste = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* toggle = Gtk::make_managed<Gtk::Switch>();
    toggle->set_name("receive.terminal.imagePaste");
    toggle->set_active(device.imagePaste);
    toggle->set_sensitive(device.terminal == MacServiceLevel::interact);
    toggle->set_valign(Gtk::Align::CENTER);
    toggle->set_tooltip_text(localized("terminal.image.paste.allow.hint"));
    toggle->property_active().signal_changed().connect([this, id, toggle] {
        if (actions_.setImagePaste) actions_.setImagePaste(id, toggle->get_active());
    });
    paste->append(*toggle);
    auto* pasteLabel = Gtk::make_managed<Gtk::Label>(localized("terminal.image.paste.allow"));
    pasteLabel->add_css_class("caption");
    paste->append(*pasteLabel);
    terminal->append(*paste);
    Row entry{id, picker, toggle};
    terminal->append(*makeNotificationSwitch(device, entry));
    row->append(*terminal);
    rows_.push_back(entry);
    if (focused) row->signal_map().connect([picker] { picker->child_focus(Gtk::DirectionType::TAB_FORWARD); });
    return row;
}

Gtk::Widget* ReceivePermissionsPage::makeNotificationSwitch(const ReceiveDeviceFacts& device, Row& row) {
    const auto& state = device.notifications;
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    auto* toggle = Gtk::make_managed<Gtk::Switch>();
    toggle->set_name("receive.terminal.notifications");
    toggle->set_active(state.enabled);
    toggle->set_sensitive(state.sensitive);
    toggle->set_valign(Gtk::Align::CENTER);
    toggle->set_tooltip_text(localized(state.hintKey.empty() ? "terminal.recipient.hint" : state.hintKey));
    line->append(*toggle);
    auto* bell = Gtk::make_managed<Gtk::Image>();
    bell->set_from_icon_name(ui::iconForSymbol(state.routed ? "bell.fill" : "bell"));
    bell->add_css_class(state.routed ? "vexa-accent-text" : "vexa-secondary-text");
    ui::hideFromAccessibility(*bell);
    line->append(*bell);
    auto* title = Gtk::make_managed<Gtk::Label>(
        localized(state.titleKey.empty() ? "terminal.recipient.title" : state.titleKey));
    title->add_css_class("caption");
    title->set_ellipsize(Pango::EllipsizeMode::END);
    line->append(*title);
    // After every write the switch shows what is stored, so a failed save never looks saved.
    const std::string id = device.id;
    // Only a value that differs from the stored one is written: putting the stored value back writes nothing.
    auto stored = std::make_shared<bool>(state.enabled);
    toggle->property_active().signal_changed().connect([this, id, toggle, stored] {
        if (toggle->get_active() == *stored || !actions_.setNotifications) return;
        *stored = actions_.setNotifications(id, toggle->get_active()).enabled;
        if (*stored != toggle->get_active()) toggle->set_active(*stored);
    });
    row.notifications = toggle;
    return line;
}

Gtk::Widget* ReceivePermissionsPage::terminalPicker(const std::string& device) const {
    for (const auto& row : rows_)
        if (row.id == device) return row.picker;
    return nullptr;
}

Gtk::Switch* ReceivePermissionsPage::imagePasteSwitch(const std::string& device) const {
    for (const auto& row : rows_)
        if (row.id == device) return row.imagePaste;
    return nullptr;
}

Gtk::Switch* ReceivePermissionsPage::notificationsSwitch(const std::string& device) const {
    for (const auto& row : rows_)
        if (row.id == device) return row.notifications;
    return nullptr;
}

}  // namespace vexa::app::views
