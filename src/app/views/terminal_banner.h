#pragma once
// The in-app banner of a terminal alert the desktop did not show: at the top trailing corner of the main
// window, opening the alert on a click and closing on its close button or by itself after 8 seconds.
#include <gtkmm.h>

#include <memory>

#include "base/signal.h"
#include "notifications/local/terminal_notifications.h"

namespace vexa::app::views {

class TerminalNotificationBanner : public Gtk::Box {
public:
    explicit TerminalNotificationBanner(std::shared_ptr<notifications::TerminalNotifications> notices);

    // The banner's own width, its border and padding included.
    static constexpr int width = 320;

    Gtk::Button& openButton() { return open_; }
    Gtk::Button& closeButton() { return close_; }
    const Gtk::Label& titleLabel() const { return title_; }
    const Gtk::Label& bodyLabel() const { return body_; }

private:
    void show(const std::optional<notifications::TerminalNotifications::Banner>& banner);

    std::shared_ptr<notifications::TerminalNotifications> notices_;
    Gtk::Button open_;
    Gtk::Button close_;
    Gtk::Label title_;
    Gtk::Label body_;
    std::string id_;
    Subscription subscription_;
};

}  // namespace vexa::app::views
