/*
 * Shows one device's notification setting as a switch with a bell and a title, and writes it back
 * when the switch is moved. Whatever is drawn comes from a DeviceToggleState handed to show(), be
 * it read from the model, returned by a write or given to the constructor. Model and session
 * changes go through refreshLater(), which reads and redraws in a later turn of the main loop.
 */
#include "app/views/terminal_device_toggle.h"

#include "base/main_loop.h"
#include "base/strings.h"
#include "session/own_device.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::app::views {

MacTerminalDeviceToggle::MacTerminalDeviceToggle(std::shared_ptr<session::OwnDevice> model,
                                                 std::shared_ptr<session::LinkStatus> session, std::string peer)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 4) {
    // Both functions hold the model weakly, so this widget does not keep it alive; once it is gone
    // they answer a default state.
    std::weak_ptr<session::OwnDevice> weak = model;
    read_ = [weak, peer] {
        auto m = weak.lock();
        return m ? notifications::deviceToggleState(*m, peer) : notifications::DeviceToggleState{};
    };
    write_ = [weak, peer](bool enabled) {
        auto m = weak.lock();
        return m ? notifications::writeDeviceToggle(*m, peer, enabled) : notifications::DeviceToggleState{};
    };
    // The model announces a change before it makes it: read once the change is made.
    if (model) observations_.push_back(model->changed().connect([this] { refreshLater(); }));
    // One object may serve as both arguments; a second subscription to it would only ask for the
    // same refresh twice.
    if (session && session != model) observations_.push_back(session->changed().connect([this] { refreshLater(); }));
    state_ = read_();
    build();
}

// read_ stays empty here, so refreshLater() returns at once and the state changes through write_
// alone.
MacTerminalDeviceToggle::MacTerminalDeviceToggle(notifications::DeviceToggleState state, Write write)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 4), write_(std::move(write)), state_(std::move(state)) {
    build();
}

void MacTerminalDeviceToggle::build() {
    set_name("receive.terminal.notifications.line");
    switch_.set_name("receive.terminal.notifications");
    switch_.set_valign(Gtk::Align::CENTER);
    append(switch_);
    ui::hideFromAccessibility(bell_);
    append(bell_);
    title_.add_css_class("caption");
    title_.set_ellipsize(Pango::EllipsizeMode::END);
    title_.set_single_line_mode(true);
    append(title_);
    show(state_);
    // Only a value that differs from the stored one is written: putting the stored value back writes nothing.
    switch_.property_active().signal_changed().connect([this] {
        if (switch_.get_active() == state_.enabled || !write_) return;
        show(write_(switch_.get_active()));
    });
}

void MacTerminalDeviceToggle::show(const notifications::DeviceToggleState& state) {
    // Stored before the switch moves, because set_active() runs the change handler at once. If a
    // write asked for on answers off, state_ is off first, the switch then turns off, and the
    // handler finds both equal and stops. In the other order the redraw would be written back as a
    // new choice.
    state_ = state;
    if (switch_.get_active() != state.enabled) switch_.set_active(state.enabled);
    switch_.set_sensitive(state.sensitive);
    const std::string hint = localized(state.hintKey.empty() ? "terminal.recipient.hint" : state.hintKey);
    switch_.set_tooltip_text(hint);
    ui::accessibleValue(switch_, hint);
    set_tooltip_text(hint);
    bell_.set_from_icon_name(ui::iconForSymbol(state.routed ? "bell.fill" : "bell"));
    ui::setClass(bell_, "vexa-accent-text", state.routed);
    ui::setClass(bell_, "vexa-secondary-text", !state.routed);
    const std::string title = localized(state.titleKey.empty() ? "terminal.recipient.title" : state.titleKey);
    title_.set_text(title);
    ui::accessibleLabel(switch_, title);
}

void MacTerminalDeviceToggle::refreshLater() {
    // Changes that arrive while a refresh is waiting share it.
    if (pending_ || !read_) return;
    pending_ = true;
    // The widget may be destroyed before the posted task runs, so the weak pointer is tested
    // before any member is touched.
    MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        pending_ = false;
        show(read_());
    });
}

}  // namespace vexa::app::views
