/*
 * Supplies the tab context menu with its actions, and the title bar widget that moves, zooms or
 * opens a menu. The menu items only name actions and targets; tabActions provides the group that
 * carries them out, and the two meet through kTabActionGroup and the target strings. In the
 * widget, pressed() decides what a press means and may start tracking, and dragged() turns a
 * tracked press into one window move. The window operations are replaceable functions, called only
 * if set.
 */
#include "workspace/views/drag_region.h"

#include "base/signal.h"
#include "base/strings.h"
#include "base/user_defaults.h"
#include "terminal/local_terminal_session.h"
#include "workspace/trusted_terminals.h"
#include "workspace/views/styles.h"

namespace vexa::workspace::views {

bool commandApprovalShown(const TerminalWorkspace::Tab& tab) {
    auto* shell = tab.localSession();
    if (!shell) return false;
    // The cast gives null when the session has no registry or one of another kind; both count as
    // not shown.
    auto registry = std::dynamic_pointer_cast<TrustedTerminals>(shell->trustRegistry());
    return registry && registry->contains(shell->id());
}

bool revokeCommandApproval(const TerminalWorkspace::Tab& tab) {
    // This check also proves that the session and the cast below are not null, so it has to stay
    // ahead of them.
    if (!commandApprovalShown(tab)) return false;
    auto* shell = tab.localSession();
    std::dynamic_pointer_cast<TrustedTerminals>(shell->trustRegistry())->remove(shell->id());
    return true;
}

Glib::RefPtr<Gio::MenuModel> tabContextMenu(const TerminalWorkspace::Tab* tab) {
    auto section = Gio::Menu::create();
    auto top = Gio::MenuItem::create(localized("workspace.tabs.top"), std::string(kTabActionGroup) + ".layout");
    // The target makes this a radio item: GTK marks it when the action's state equals "top", so
    // the strings must match those of storedLayoutText.
    top->set_action_and_target(std::string(kTabActionGroup) + ".layout", Glib::Variant<Glib::ustring>::create("top"));
    auto side = Gio::MenuItem::create(localized("workspace.tabs.sidebar"), std::string(kTabActionGroup) + ".layout");
    side->set_action_and_target(std::string(kTabActionGroup) + ".layout",
                                Glib::Variant<Glib::ustring>::create("sidebar"));
    section->append_item(top);
    section->append_item(side);
    auto menu = Gio::Menu::create();
    menu->append_section(localized("workspace.tabs.layout"), section);
    if (tab && commandApprovalShown(*tab)) {
        // Its own section: the menu draws the divider above it.
        auto approval = Gio::Menu::create();
        auto item = Gio::MenuItem::create(localized("terminal.tab.revoke.commands"), "");
        // The shell's id travels in the item itself, so the action concerns this tab even if
        // another one is selected while the menu is open.
        item->set_action_and_target(std::string(kTabActionGroup) + ".revoke",
                                    Glib::Variant<Glib::ustring>::create(tab->localSession()->id().string()));
        approval->append_item(item);
        menu->append_section(approval);
    }
    return menu;
}

namespace {
std::string storedLayoutText(const UserDefaults& defaults) {
    // A missing or unknown value, say "left", reads as "top", so the state always matches one of
    // the two menu items.
    return defaults.string(kTabLayoutKey).value_or("top") == "sidebar" ? "sidebar" : "top";
}
}  // namespace

Glib::RefPtr<Gio::SimpleActionGroup> tabActions(std::shared_ptr<UserDefaults> defaults,
                                                std::function<void(const Uuid&)> revoke) {
    auto group = Gio::SimpleActionGroup::create();
    auto action = Gio::SimpleAction::create_radio_string("layout", storedLayoutText(*defaults));
    // The check mark follows the setting, also when it changes elsewhere (another window, Settings); the
    // observation lives as long as the action.
    auto following = std::make_shared<Subscription>(defaults->changed().connect(
        [weak = std::weak_ptr<UserDefaults>(defaults), a = action.get()](const std::string& key) {
            auto stored = weak.lock();
            if (!stored || key != kTabLayoutKey) return;
            a->set_state(Glib::Variant<Glib::ustring>::create(storedLayoutText(*stored)));
        }));
    // Capturing `following` here, though the body does not use it, ties the observation to the
    // action's handler and so to the action's life.
    action->signal_activate().connect([defaults, a = action.get(), following](const Glib::VariantBase& value) {
        const auto text = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
        // With an activate handler connected, GIO no longer changes the state by itself, so it is
        // done here before the choice is stored.
        a->change_state(value);
        defaults->set(kTabLayoutKey, UserDefaults::Json(std::string(text)));
    });
    group->add_action(action);
    // Without a callback the group has no "revoke" action, and GTK shows a menu item whose action
    // is missing as disabled.
    if (revoke) {
        auto revoking = Gio::SimpleAction::create("revoke", Glib::VariantType("s"));
        revoking->signal_activate().connect([revoke](const Glib::VariantBase& value) {
            const auto text = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
            // Text that does not parse as an id is ignored.
            if (auto id = Uuid::parse(std::string(text))) revoke(*id);
        });
        group->add_action(revoking);
    }
    return group;
}

void attachContextMenu(Gtk::Widget& widget, const Glib::RefPtr<Gio::MenuModel>& model) {
    // The lambda's parameter count selects the overload: no parameters leads to the next one, two
    // lead to the last, which does the work.
    attachContextMenu(widget, [model] { return model; });
}

void attachContextMenu(Gtk::Widget& widget, std::function<Glib::RefPtr<Gio::MenuModel>()> model) {
    attachContextMenu(widget, [model = std::move(model)](double, double) { return model(); });
}

void attachContextMenu(Gtk::Widget& widget, std::function<Glib::RefPtr<Gio::MenuModel>(double x, double y)> model) {
    auto* menu = Gtk::make_managed<Gtk::PopoverMenu>();
    // A popover attached with set_parent is not managed by the widget's own child handling, so it
    // must be unparented by hand when the widget is destroyed.
    menu->set_parent(widget);
    menu->set_has_arrow(false);
    // The popover leaves with its parent.
    widget.signal_destroy().connect([menu] {
        if (menu->get_parent()) menu->unparent();
    });
    auto click = Gtk::GestureClick::create();
    // Button 0 means any button; the default would report the primary button alone. The handler
    // then sorts the presses out.
    click->set_button(0);
    // The gesture is captured as a plain pointer, since a counted reference inside its own handler
    // would keep it alive for ever.
    click->signal_pressed().connect([menu, model, c = click.get()](int, double x, double y) {
        const bool secondary = c->get_current_button() == GDK_BUTTON_SECONDARY;
        const bool control =
            (c->get_current_event_state() & Gdk::ModifierType::CONTROL_MASK) == Gdk::ModifierType::CONTROL_MASK;
        // A plain primary press leaves unclaimed, so the widget's ordinary click handling still
        // receives it.
        if (!secondary && !control) return;
        menu->set_menu_model(model(x, y));
        menu->set_pointing_to(Gdk::Rectangle(int(x), int(y), 1, 1));
        menu->popup();
        // Claiming the press keeps other gestures from also acting on the click that opened the
        // menu.
        c->set_state(Gtk::EventSequenceState::CLAIMED);
    });
    widget.add_controller(click);
}

// The menu is built once and without a tab, so it holds the layout picker but no revoke item.
MacTitleBarDragRegion::MacTitleBarDragRegion() : Glib::ObjectBase("VexaTitleBarDragRegion"), menu_(tabContextMenu()) {
    set_name("mac.workspace.drag");
    set_hexpand(true);
    set_can_target(true);
    menu_.set_parent(*this);
    menu_.set_has_arrow(false);
    signal_destroy().connect([this] {
        if (menu_.get_parent()) menu_.unparent();
    });

    zoom = [](Gtk::Window& window) {
        if (window.is_maximized()) window.unmaximize();
        else window.maximize();
    };
    move = [](Gtk::Window& window, const Glib::RefPtr<Gdk::Device>& device, int button, double x, double y,
              guint32 time) {
        auto surface = window.get_surface();
        // A window that is not realized has no surface yet, and the GDK call accepts only toplevel
        // surfaces.
        if (!surface || !GDK_IS_TOPLEVEL(surface->gobj())) return;
        gdk_toplevel_begin_move(GDK_TOPLEVEL(surface->gobj()), device ? device->gobj() : nullptr, button, x, y, time);
    };
    openMenu = [this] { menu_.popup(); };

    click_ = Gtk::GestureClick::create();
    click_->set_button(0);
    click_->signal_pressed().connect([this](int count, double x, double y) {
        const bool control =
            (click_->get_current_event_state() & Gdk::ModifierType::CONTROL_MASK) == Gdk::ModifierType::CONTROL_MASK;
        const bool secondary = click_->get_current_button() == GDK_BUTTON_SECONDARY;
        pressed(count, control || secondary, x, y);
    });
    click_->signal_released().connect([this](int, double, double) { tracking_ = false; });
    add_controller(click_);

    // The move starts once the pointer has moved as far as a drag needs, so that a double click is seen.
    drag_ = Gtk::GestureDrag::create();
    drag_->set_button(GDK_BUTTON_PRIMARY);
    drag_->signal_drag_update().connect([this](double dx, double dy) { dragged(dx, dy); });
    drag_->signal_drag_end().connect([this](double, double) { tracking_ = false; });
    add_controller(drag_);
}

MacTitleBarDragRegion::~MacTitleBarDragRegion() {
    // The destroy handler may have unparented the menu already; the check makes the second attempt
    // do nothing.
    if (menu_.get_parent()) menu_.unparent();
}

void MacTitleBarDragRegion::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                          int& minimumBaseline, int& naturalBaseline) const {
    // Minimum and natural size are equal, so any extra width comes from the horizontal expansion
    // set in the constructor. A baseline of -1 means there is none.
    minimum = natural = orientation == Gtk::Orientation::HORIZONTAL ? int(kDragRegionMinimum) : int(kBarHeight);
    minimumBaseline = naturalBaseline = -1;
}

void MacTitleBarDragRegion::pressed(int clickCount, bool control, double x, double y) {
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    if (!window) return;
    // Cleared on each press, so that the second press of a double click that zooms cannot go on to
    // drag the window.
    tracking_ = false;
    switch (dragRegionPress(clickCount, control, window->is_fullscreen())) {
        case DragRegionPress::contextMenu:
            menu_.set_pointing_to(Gdk::Rectangle(int(x), int(y), 1, 1));
            if (openMenu) openMenu();
            break;
        case DragRegionPress::zoom:
            if (zoom) zoom(*window);
            break;
        case DragRegionPress::none:
            break;
        case DragRegionPress::track:
            tracking_ = true;
            startX_ = x;
            startY_ = y;
            break;
    }
}

void MacTitleBarDragRegion::dragged(double dx, double dy) {
    if (!tracking_) return;
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    if (!window) return;
    auto settings = Gtk::Settings::get_default();
    const int threshold = settings ? settings->property_gtk_dnd_drag_threshold().get_value() : 8;
    // Compares squares to avoid a root. With a threshold of 8 the limit is 64: an offset of (6, 5)
    // gives 61 and waits, (6, 6) gives 72 and starts the move.
    if (dx * dx + dy * dy < double(threshold) * threshold) return;
    // Later updates of the same drag return early, so one press starts at most one move.
    tracking_ = false;
    // The press point in the window surface's coordinates.
    double wx = 0, wy = 0;
    translate_coordinates(*window, startX_, startY_, wx, wy);
    double sx = 0, sy = 0;
    // Adds the offset between the window widget and its surface. A press translated to (120, 10)
    // with a transform of (14, 12) is passed on as (134, 22).
    gtk_native_get_surface_transform(GTK_NATIVE(window->gobj()), &sx, &sy);
    // Device and time are read before the reset below, which makes the gesture forget its current
    // sequence. The reset is needed because the window system takes over the pointer, so the
    // gesture may never see the release.
    auto device = drag_->get_device();
    const guint32 time = drag_->get_current_event_time();
    drag_->set_state(Gtk::EventSequenceState::CLAIMED);
    drag_->reset();
    if (move) move(*window, device, GDK_BUTTON_PRIMARY, wx + sx, wy + sy, time);
}

}  // namespace vexa::workspace::views
