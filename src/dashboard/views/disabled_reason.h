#pragma once
// A short notice of why an action is unavailable, with a link to the setting that would enable it when
// one is given: on one row while the message and the link fit the width, else the link under the
// wrapped message. The message comes localized. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <string>

namespace vexa::dashboard::views {

class MacDisabledReason : public Gtk::Box {
public:
    MacDisabledReason(const std::string& message, bool centered, std::function<void()> openSettings);
    // The stacked form's message (both forms show the same text).
    Gtk::Label& message() { return *message_; }
    // The "disabled.reason.settings" link of the form shown first; none without a settings action.
    Gtk::Button* settingsLink() const { return settings_; }
    // The form shown: 0 on one row, 1 stacked, -1 before the first allocation.
    int form() const;

private:
    Gtk::Label* message_ = nullptr;
    Gtk::Button* settings_ = nullptr;
    Gtk::Widget* fits_ = nullptr;
    std::function<void()> openSettings_;
};

}  // namespace vexa::dashboard::views
