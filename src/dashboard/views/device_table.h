#pragma once
// The two pieces every device list of the dashboard is framed with: the title bar with its count and
// search field, and the table card whose rows scroll. They hold no model: the caller hands in its
// column titles and rows, its counts and its width. Main thread only.
#include <gtkmm.h>

#include <string>

#include "dashboard/device_lists.h"

namespace vexa::dashboard::views {

// The title bar of a device list: the title, the count of devices (of matching ones while a search is
// typed) and the search field, which sits in the bar on a wide list and under it otherwise, and is
// left out of a list that is empty without a search.
class MacDeviceListHeader : public Gtk::Box {
public:
    // `titleKey` names the list; `searchID` identifies its search field.
    MacDeviceListHeader(const std::string& titleKey, const std::string& searchID);
    // Lays the bar out for these counts and the width the list is given.
    void update(int total, int matching, double width);
    // The search text is the field's; its changes are the owner's to follow.
    Gtk::Entry& searchField() { return search_; }
    Gtk::Label& title() { return title_; }
    Gtk::Label& count() { return count_; }
    const DeviceListHeader& shown() const { return shown_; }

private:
    Gtk::Box row_{Gtk::Orientation::HORIZONTAL, 10};
    Gtk::Label title_, count_;
    Gtk::Box spacer_;
    Gtk::Separator divider_;
    Gtk::Entry search_;
    DeviceListHeader shown_;
};

// A scroll view whose natural height is its rows' height at the width it is given (GTK's own measures
// them at their natural width, too short once a row's text wraps), so it shrinks below it only short of room.
class RowsScroller : public Gtk::ScrolledWindow {
protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;
};

// The frame of a device table: a card with the caller's column titles on the control fill, a divider
// and the rows in a scroll view. The scroll view is as tall as the rows while the container has room
// for them, and scrolls inside the height it is given once it has not.
class MacDeviceTable : public Gtk::Box {
public:
    MacDeviceTable();
    // The header row's content; replaces the one before (the table holds it from then on).
    void setHeader(Gtk::Widget& header);
    Gtk::Widget* header() const { return header_; }
    // The column the caller's rows go in.
    Gtk::Box& rows() { return rows_; }
    RowsScroller& scroller() { return scroller_; }

private:
    Gtk::Box head_{Gtk::Orientation::HORIZONTAL, 0};
    Gtk::Widget* header_ = nullptr;
    Gtk::Separator divider_;
    RowsScroller scroller_;
    Gtk::Box rows_{Gtk::Orientation::VERTICAL, 0};
};

}  // namespace vexa::dashboard::views
