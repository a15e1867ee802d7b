#pragma once
// Rebuilds a guest screen once per turn of the main loop after its model announced a change, and the
// pieces the screens' rebuilds append.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "guest/guest_connection_model.h"

namespace vexa::guest::views {

class ModelRefresh {
public:
    ModelRefresh(GuestConnectionModel& model, std::function<void()> refresh);
    ~ModelRefresh();
    // Asks for a rebuild on the next turn.
    void schedule();

private:
    std::function<void()> refresh_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool pending_ = false;
    std::vector<Subscription> subscriptions_;
};

// Holds one child over all of its own space and tells, once an allocation is over, each new height it
// was given. Main thread only.
class HeightReport : public Gtk::Widget {
public:
    HeightReport(Gtk::Widget& child, std::function<void(int height)> changed);
    ~HeightReport() override;
    // The height of the last allocation, or -1 before the first.
    int height() const { return height_; }

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;
    void compute_expand_vfunc(bool& hexpand, bool& vexpand) override;

private:
    void release();
    std::function<void(int)> changed_;
    int height_ = -1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Removes every child of `box`.
void clearBox(Gtk::Box& box);
// Appends a left-aligned wrapping label, with `cssClass` when given.
Gtk::Label& appendLabel(Gtk::Box& into, const std::string& text, const char* cssClass = nullptr);
// Appends the error text under a disclosure, selectable.
Gtk::Expander& appendErrorDetails(Gtk::Box& into, const std::string& message);
// Makes a button's label its title beside a symbol.
void makeSystemImageLabel(Gtk::Button& button, const std::string& title, const std::string& symbol);

}  // namespace vexa::guest::views
