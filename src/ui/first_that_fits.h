#pragma once
// Shows the first of its arrangements whose natural width fits the width it is given; the last one when
// none fits. Arrangements are added in order of preference. Main thread only.
#include <gtkmm.h>

#include <vector>

namespace vexa::ui {

class FirstThatFits : public Gtk::Widget {
public:
    FirstThatFits();
    ~FirstThatFits() override;

    // The container keeps a reference to `arrangement` until it is destroyed.
    void add(Gtk::Widget& arrangement);
    // The arrangement shown at the last allocation, or -1 before the first one.
    int shown() const { return shown_; }
    // The arrangement that fits `width`.
    int choose(int width) const;

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;

private:
    void releaseArrangements();

    std::vector<Gtk::Widget*> arrangements_;
    int shown_ = -1;
};

}  // namespace vexa::ui
