#pragma once
// The per-device switch for marking received files with their origin, bound to
// "gatekeeper.<registration id>" in the session model's defaults store (on when absent or mistyped).
// The full form has a title row and an explanation; the compact one a small switch with a tooltip.
// The settings views place it. Main thread only.
#include <gtkmm.h>

#include <memory>

#include "base/bytes.h"
#include "base/signal.h"
#include "base/user_defaults.h"

namespace vexa::files::views {

class GatekeeperCheckToggle : public Gtk::Box {
public:
    GatekeeperCheckToggle(std::shared_ptr<UserDefaults> defaults, Uuid registrationID, bool compact);

    Gtk::Switch& toggle() { return switch_; }
    // Shows the stored setting again (after another window changed it).
    void refresh();

private:
    std::shared_ptr<UserDefaults> defaults_;
    Uuid registrationID_;
    bool refreshing_ = false;
    Gtk::Box row_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Label title_;
    Gtk::Label hint_;
    Gtk::Switch switch_;
    Subscription changes_;
};

}  // namespace vexa::files::views
