#pragma once
// Holds its child at most `maximum` wide, centred; it never asks for more than the child's minimum, so
// the window can still narrow. Main thread only.
#include <gtkmm.h>

namespace vexa::ui {

class WidthClamp : public Gtk::Widget {
public:
    WidthClamp(Gtk::Widget& child, int maximum);
    ~WidthClamp() override;

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;

private:
    int childWidth(int width) const;
    void release();
    int maximum_;
};

}  // namespace vexa::ui
