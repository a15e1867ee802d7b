/*
 * Lays out a single child centred and no wider than a limit, and asks for the height the child
 * needs at that clamped width. Measuring and allocation both go through `childWidth`, so the
 * height asked for matches the width later given.
 */
#include "ui/width_clamp.h"

#include <algorithm>

namespace vexa::ui {

WidthClamp::WidthClamp(Gtk::Widget& child, int maximum)
    : Glib::ObjectBase("VexaWidthClamp"), maximum_(maximum) {
    set_hexpand(true);
    child.set_parent(*this);
    // GTK may destroy the widget before the wrapper's destructor runs, so either event unparents
    // the child; the second `release` finds nothing left to do.
    signal_destroy().connect([this] { release(); });
}

WidthClamp::~WidthClamp() { release(); }

Gtk::SizeRequestMode WidthClamp::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }

void WidthClamp::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                               int& minimumBaseline, int& naturalBaseline) const {
    minimum = natural = 0;
    minimumBaseline = naturalBaseline = -1;
    auto* child = const_cast<WidthClamp*>(this)->get_first_child();
    if (!child) return;
    int ignored = 0;
    if (orientation == Gtk::Orientation::HORIZONTAL) {
        child->measure(orientation, -1, minimum, natural, ignored, ignored);
        // With a limit of 600, a child natural of 900 reports 600, but one with a minimum of 700
        // reports 700.
        natural = std::max(minimum, std::min(natural, maximum_));
        return;
    }
    child->measure(orientation, forSize < 0 ? -1 : childWidth(forSize), minimum, natural, ignored, ignored);
}

void WidthClamp::size_allocate_vfunc(int width, int height, int baseline) {
    if (auto* child = get_first_child()) {
        // Given 1000 and a limit of 600, the child gets 600 at x = 200.
        const int w = childWidth(width);
        child->size_allocate(Gtk::Allocation((width - w) / 2, 0, w, height), baseline);
    }
}

int WidthClamp::childWidth(int width) const {
    int minimum = 0, natural = 0, ignored = 0;
    const_cast<WidthClamp*>(this)->get_first_child()->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural,
                                                              ignored, ignored);
    return std::max(minimum, std::min(width, maximum_));
}

void WidthClamp::release() {
    // Destroyed with its parent, the object may be gone before the wrapper.
    if (!gobj() || !GTK_IS_WIDGET(gobj())) return;
    while (auto* child = get_first_child()) child->unparent();
}

}  // namespace vexa::ui
