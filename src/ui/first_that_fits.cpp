#include "ui/first_that_fits.h"

#include <algorithm>
#include <climits>

namespace vexa::ui {

FirstThatFits::FirstThatFits() : Glib::ObjectBase("VexaFirstThatFits") {
    set_overflow(Gtk::Overflow::HIDDEN);
    // A managed container is disposed by its parent before its C++ side is deleted, and by then the wrapper
    // no longer reaches its children: they must leave during the dispose.
    signal_destroy().connect([this] { releaseArrangements(); });
}

FirstThatFits::~FirstThatFits() { releaseArrangements(); }

void FirstThatFits::releaseArrangements() {
    // Arrangements that are members of a subclass are gone already and have left on their own.
    arrangements_.clear();
    // After the dispose the destructor finds the object gone.
    if (!gobj() || !GTK_IS_WIDGET(gobj())) return;
    while (auto* child = get_first_child()) child->unparent();
}

void FirstThatFits::add(Gtk::Widget& arrangement) {
    arrangement.set_parent(*this);
    arrangements_.push_back(&arrangement);
    // One arrangement is mapped at a time, also before the first allocation chooses: the others' controls
    // must not be reachable meanwhile.
    const int shown = shown_ < 0 ? 0 : shown_;
    arrangement.set_child_visible(static_cast<int>(arrangements_.size()) - 1 == shown);
    queue_resize();
}

int FirstThatFits::choose(int width) const {
    if (arrangements_.empty()) return -1;
    for (std::size_t i = 0; i < arrangements_.size(); ++i) {
        int minimum = 0, natural = 0, ignored = 0;
        arrangements_[i]->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, ignored, ignored);
        if (natural <= width) return static_cast<int>(i);
    }
    return static_cast<int>(arrangements_.size()) - 1;
}

Gtk::SizeRequestMode FirstThatFits::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }

void FirstThatFits::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                                  int& minimumBaseline, int& naturalBaseline) const {
    minimum = natural = 0;
    minimumBaseline = naturalBaseline = -1;
    if (arrangements_.empty()) return;
    int ignored = 0;
    if (orientation == Gtk::Orientation::HORIZONTAL) {
        // Small enough for the last arrangement, and as wide as the first one would like.
        int lastMinimum = 0, lastNatural = 0, firstMinimum = 0, firstNatural = 0;
        arrangements_.back()->measure(orientation, -1, lastMinimum, lastNatural, ignored, ignored);
        arrangements_.front()->measure(orientation, -1, firstMinimum, firstNatural, ignored, ignored);
        minimum = lastMinimum;
        natural = std::max(firstNatural, lastMinimum);
        return;
    }
    const int index = forSize < 0 ? 0 : choose(forSize);
    arrangements_[static_cast<std::size_t>(index)]->measure(orientation, forSize, minimum, natural, ignored, ignored);
}

void FirstThatFits::size_allocate_vfunc(int width, int height, int baseline) {
    shown_ = choose(width);
    for (std::size_t i = 0; i < arrangements_.size(); ++i) {
        auto* child = arrangements_[i];
        const bool chosen = static_cast<int>(i) == shown_;
        child->set_child_visible(chosen);
        if (chosen) child->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
    }
}

}  // namespace vexa::ui
