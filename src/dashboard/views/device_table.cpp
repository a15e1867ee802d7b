#include "dashboard/views/device_table.h"

#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

MacDeviceListHeader::MacDeviceListHeader(const std::string& titleKey, const std::string& searchID)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0) {
    ui::installStyles();
    set_name("device.list.header");
    row_.set_margin_start(18);
    row_.set_margin_end(18);
    row_.set_size_request(-1, 52);
    title_.set_text(localized(titleKey));
    title_.set_name("device.list.title");
    title_.add_css_class("vexa-device-list-title");
    count_.set_name("device.list.count");
    count_.add_css_class("vexa-device-list-count");
    spacer_.set_hexpand(true);
    row_.append(title_);
    row_.append(count_);
    row_.append(spacer_);
    append(row_);
    append(divider_);
    // A placeholder names nothing to a screen reader.
    ui::identify(search_, searchID, localized("device.search"));
    search_.set_placeholder_text(localized("device.search"));
    search_.set_icon_from_icon_name("system-search-symbolic", Gtk::Entry::IconPosition::PRIMARY);
    search_.add_css_class("vexa-device-search");
    // Exactly as wide as the bar asks: an entry's own minimum and natural width are some twenty characters.
    search_.set_width_chars(1);
    search_.set_max_width_chars(1);
    // In the bar: its own height in the middle of the bar, not stretched to it.
    search_.set_valign(Gtk::Align::CENTER);
    search_.signal_icon_release().connect([this](Gtk::Entry::IconPosition position) {
        if (position == Gtk::Entry::IconPosition::SECONDARY) search_.set_text("");
    });
}

void MacDeviceListHeader::update(int total, int matching, double width) {
    shown_ = deviceListHeader(total, matching, width, search_.get_text());
    count_.set_text(shown_.countText);
    if (shown_.showsClear) {
        search_.set_icon_from_icon_name("edit-clear-symbolic", Gtk::Entry::IconPosition::SECONDARY);
        search_.set_icon_tooltip_text(localized("search.clear"), Gtk::Entry::IconPosition::SECONDARY);
    } else {
        search_.unset_icon(Gtk::Entry::IconPosition::SECONDARY);
    }
    Gtk::Widget* place = !shown_.showsSearch ? nullptr : shown_.wide ? static_cast<Gtk::Widget*>(&row_) : this;
    // Moved only when its place changes: a field taken out of its box loses the keyboard focus.
    if (search_.get_parent() != place) {
        if (auto* parent = dynamic_cast<Gtk::Box*>(search_.get_parent())) parent->remove(search_);
        if (place == &row_) {
            search_.set_margin(0);
            row_.append(search_);
        } else if (place) {
            search_.set_margin_start(16);
            search_.set_margin_end(16);
            search_.set_margin_top(14);
            append(search_);
        }
    }
    search_.set_visible(shown_.showsSearch);
    search_.set_size_request(shown_.wide ? int(shown_.searchWidth) : -1, 28);
}

Gtk::SizeRequestMode RowsScroller::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }

void RowsScroller::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                                 int& minimumBaseline, int& naturalBaseline) const {
    Gtk::ScrolledWindow::measure_vfunc(orientation, forSize, minimum, natural, minimumBaseline, naturalBaseline);
    const auto* child = get_child();
    if (orientation != Gtk::Orientation::VERTICAL || forSize < 0 || !child || !child->get_visible()) return;
    // The rows are laid out at the scroll view's width, or at their own minimum when that is wider.
    int childMinimum = 0, childNatural = 0, ignored = 0;
    child->measure(Gtk::Orientation::HORIZONTAL, -1, childMinimum, childNatural, ignored, ignored);
    const int width = std::max(forSize, childMinimum);
    child->measure(Gtk::Orientation::VERTICAL, width, childMinimum, childNatural, ignored, ignored);
    natural = std::max(minimum, childNatural);
}

MacDeviceTable::MacDeviceTable() : Gtk::Box(Gtk::Orientation::VERTICAL, 0) {
    ui::installStyles();
    add_css_class("vexa-device-table");
    // The rows are cut to the card's rounded corners.
    set_overflow(Gtk::Overflow::HIDDEN);
    head_.set_name("device.table.header");
    head_.add_css_class("vexa-device-table-header");
    head_.set_size_request(-1, 34);
    append(head_);
    append(divider_);
    rows_.set_name("device.table.rows");
    // 16 from the card's edges, its border counted: the callers lay their columns out on that width.
    rows_.set_margin_start(15);
    rows_.set_margin_end(15);
    rows_.set_hexpand(true);
    scroller_.set_name("device.table.scroller");
    // Rows that cannot narrow to the table scroll sideways rather than widen the window.
    scroller_.set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
    scroller_.set_propagate_natural_width(true);
    // As tall as the rows while there is room: the container takes away what it has not.
    scroller_.set_propagate_natural_height(true);
    scroller_.set_child(rows_);
    append(scroller_);
}

void MacDeviceTable::setHeader(Gtk::Widget& header) {
    if (header_ == &header) return;
    if (header_) head_.remove(*header_);
    header_ = &header;
    header.set_hexpand(true);
    header.set_valign(Gtk::Align::CENTER);
    head_.append(header);
}

}  // namespace vexa::dashboard::views
