#pragma once
// A short notice of why an action is unavailable, with a link to the setting that would enable it when
// one is given. The message comes localized. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <string>

namespace vexa::dashboard::views {

class MacDisabledReason : public Gtk::Box {
public:
    MacDisabledReason(const std::string& message, bool centered, std::function<void()> openSettings);
    Gtk::Label& message() { return message_; }
    // The "disabled.reason.settings" link; none without a settings action.
    Gtk::Button* settingsLink() const { return settings_; }

private:
    Gtk::Label message_;
    Gtk::Button* settings_ = nullptr;
    std::function<void()> openSettings_;
};

}  // namespace vexa::dashboard::views
