/*
 * Builds the badge button and its popover once, then refills them from the models. `refresh` is
 * the path for data: it reads the devices, sets the badge's text, symbol and visibility, and has
 * `rebuildRows` replace the popover's rows. `rebuildRows` also records which labels show a
 * duration and from when, and `tick` rewrites just those labels. The timer behind `tick` runs only
 * between the popover's show and hide signals. Callbacks capture `this`, so the timer is cut in
 * the destructor and the delayed refresh checks `alive_`.
 */
#include "dashboard/views/connected_badge.h"

#include "base/strings.h"
#include "guest/mac_guest_reception.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"
#include "ui/width_clamp.h"

namespace vexa::dashboard::views {

MacConnectedDeviceBadge::MacConnectedDeviceBadge(std::shared_ptr<session::OwnDevice> model,
                                                 std::shared_ptr<guest::MacGuestReception> reception,
                                                 std::function<void()> openPermissions, std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0),
      model_(std::move(model)),
      reception_(std::move(reception)),
      openPermissions_(std::move(openPermissions)),
      clock_(std::move(clock)) {
    ui::installStyles();
    set_name("mac.unified.connectedDevices.box");
    button_.set_name("mac.unified.connectedDevices");
    button_.add_css_class("vexa-connected-badge");
    button_.set_has_frame(false);
    button_.set_tooltip_text(localized("connection.incoming.mac.devices"));
    // Its face is a box, which names nothing: the screen reader reads this label and the text as its value.
    ui::accessibleLabel(button_, localized("connection.incoming.mac.devices"));
    dot_.set_text("\u25CF");
    dot_.add_css_class("vexa-positive-text");
    // The dot is decoration; the button's own label and value already say what it would add.
    ui::hideFromAccessibility(dot_);
    label_.set_name("mac.unified.connectedDevices.text");
    label_.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    label_.set_single_line_mode(true);
    face_.append(dot_);
    face_.append(symbol_);
    face_.append(label_);
    button_.set_child(face_);
    // Sets a minimum height only; -1 leaves the width to the content and the clamp.
    button_.set_size_request(-1, 24);
    // As wide as its text, up to the cap; past it the name is shortened in the middle.
    auto* clamp = Gtk::make_managed<ui::WidthClamp>(button_, maximumWidth);
    clamp->set_hexpand(false);
    append(*clamp);

    content_.set_margin(14);
    content_.set_size_request(322, -1);
    auto* title = Gtk::make_managed<Gtk::Label>(localized("connection.incoming.mac.title"));
    title->set_xalign(0);
    title->add_css_class("vexa-caption");
    title->add_css_class("vexa-semibold");
    title->add_css_class("vexa-secondary-text");
    content_.append(*title);
    // Rows never scroll sideways; a long list scrolls vertically.
    scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    content_.append(scroll_);
    auto* permissions = Gtk::make_managed<Gtk::Button>();
    ui::identify(*permissions, "mac.unified.openPermissions", localized("permissions.open"));
    permissions->set_has_frame(false);
    auto* link = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* linkText = Gtk::make_managed<Gtk::Label>(localized("permissions.open"));
    linkText->set_hexpand(true);
    linkText->set_xalign(0);
    link->append(*linkText);
    link->append(*Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create("go-next-symbolic")));
    permissions->set_child(*link);
    permissions->signal_clicked().connect([this] {
        // The popover is closed before the callback runs, so it is not left open over whatever the
        // callback shows.
        popover_.popdown();
        if (openPermissions_) openPermissions_();
    });
    content_.append(*permissions);
    popover_.set_child(content_);
    popover_.set_position(Gtk::PositionType::BOTTOM);
    popover_.add_css_class("vexa-dark-popover");
    button_.set_popover(popover_);
    popover_.signal_show().connect([this] {
        // Brings the durations up to date at once; the timer's first call comes a second later.
        tick();
        timer_ = Glib::signal_timeout().connect_seconds(
            [this] {
                tick();
                // Returning true keeps the timer going until the hide handler disconnects it.
                return true;
            },
            1);
    });
    popover_.signal_hide().connect([this] { timer_.disconnect(); });
    // Sets the first state, so a badge built with no devices starts hidden.
    refresh();
}

// The timer's callback uses this object, so it must not outlive it, even when the popover is still
// open.
MacConnectedDeviceBadge::~MacConnectedDeviceBadge() { timer_.disconnect(); }

void MacConnectedDeviceBadge::refresh() {
    // Without a reception the list is empty, which takes the hidden path below.
    devices_ = reception_ ? badgeDevices(model_, *reception_) : std::vector<BadgeDevice>{};
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& d : devices_) named.push_back({d.name, d.symbol});
    const auto label = badgeLabel(named);
    if (!label) {
        // The last device left: the popover closes with the badge.
        popover_.popdown();
        set_visible(false);
        label_.set_text("");
        // `devices_` is empty here, so this only clears the old rows and their duration entries.
        rebuildRows();
        return;
    }
    set_visible(true);
    label_.set_text(label->text);
    symbol_.set_from_icon_name(ui::iconForSymbol(label->symbol));
    // The fixed label says what the button is for, so the changing text has to be passed on as its
    // value at each refresh.
    ui::accessibleValue(button_, label->text);
    rebuildRows();
}

void MacConnectedDeviceBadge::setServices(std::function<Gtk::Widget*(const BadgeDevice&)> services) {
    services_ = std::move(services);
    // Rows that already exist were built with the former callback, so they are made again.
    rebuildRows();
}

void MacConnectedDeviceBadge::rebuildRows() {
    // These entries hold bare pointers to labels inside the rows, so they are dropped before the
    // rows are removed.
    durations_.clear();
    while (auto* child = rowsBox_.get_first_child()) rowsBox_.remove(*child);
    for (const auto& device : devices_) {
        // The device's line (glyph, name and duration, disconnect), then what it may use here.
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
        row->set_name("mac.unified.device." + device.id);
        row->add_css_class("vexa-badge-row");
        auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 9);
        line->set_name("mac.unified.device.line");
        row->append(*line);
        line->append(*Gtk::make_managed<ui::ConnectionGlyph>(device.symbol, 32, ui::ConnectionGlyph::Tone::success));
        auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 1);
        auto* name = Gtk::make_managed<Gtk::Label>(device.name);
        name->set_xalign(0);
        name->set_wrap(true);
        // A long name wraps onto a second line and is cut at the end only after that.
        name->set_lines(2);
        name->set_ellipsize(Pango::EllipsizeMode::END);
        name->add_css_class("heading");
        texts->append(*name);
        // A device with no known start gets no duration label at all rather than an empty one.
        if (device.connectedAt) {
            auto* duration = Gtk::make_managed<Gtk::Label>();
            duration->set_name("mac.unified.device.duration");
            duration->set_xalign(0);
            duration->add_css_class("vexa-caption");
            duration->add_css_class("numeric");
            duration->add_css_class("vexa-secondary-text");
            ui::accessibleLabel(*duration, localized("connection.duration"));
            texts->append(*duration);
            durations_.push_back({duration, device.connectedAt});
        }
        texts->set_hexpand(true);
        line->append(*texts);
        auto* end = Gtk::make_managed<Gtk::Button>(localized("connection.disconnect"));
        end->set_name("mac.unified.device.disconnect");
        ui::styleToolbar(*end, true);
        // The visible text is the same in each row, so the spoken label carries the device's name.
        ui::accessibleLabel(*end, localizedFormat("connection.disconnect.named", {device.name}));
        end->set_valign(Gtk::Align::CENTER);
        // The device is captured by value, because `devices_` is replaced at the next refresh
        // while this handler may still be running.
        end->signal_clicked().connect([this, device] {
            if (reception_) disconnectBadgeDevice(device, model_, *reception_);
            // The rows are rebuilt after this button's own click is over.
            Glib::signal_idle().connect_once([this, alive = std::weak_ptr<bool>(alive_)] {
                // The badge may be destroyed between the click and the idle call. `alive_` goes
                // with it, so an expired pointer means `this` must not be touched.
                if (!alive.expired()) refresh();
            });
        });
        line->append(*end);
        if (services_)
            if (auto* services = services_(device)) row->append(*services);
        rowsBox_.append(*row);
    }
    if (const auto height = badgeScrollHeight(devices_.size())) {
        scroll_.set_min_content_height(int(*height));
        scroll_.set_max_content_height(int(*height));
    } else {
        // -1 lifts both limits, so the list takes its natural height.
        scroll_.set_min_content_height(-1);
        scroll_.set_max_content_height(-1);
    }
    scroll_.set_propagate_natural_height(true);
    if (scroll_.get_child() != &rowsBox_) scroll_.set_child(rowsBox_);
    // The new duration labels are still empty, so they are filled now rather than at the next
    // timer call.
    tick();
}

// The pointers are good only until the next rebuild, which removes these rows.
std::vector<Gtk::Widget*> MacConnectedDeviceBadge::rows() const {
    std::vector<Gtk::Widget*> out;
    for (auto* child = rowsBox_.get_first_child(); child; child = child->get_next_sibling())
        out.push_back(const_cast<Gtk::Widget*>(child));
    return out;
}

void MacConnectedDeviceBadge::tick() {
    // Read once, so that all rows are measured against the same moment.
    const Date now = clock_->now();
    for (auto& [label, start] : durations_)
        if (start) label->set_text(durationText(now - *start));
}

}  // namespace vexa::dashboard::views
