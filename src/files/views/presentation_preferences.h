#pragma once
// A paired device's two presentation policies, pages and files, each a menu of ask, allow and deny bound to
// "presentation.<registration id>.browser" and ".file" in the session model's defaults store. What is not
// "allow" or "deny" shows as ask; a choice is stored at once. The device's page places it among its
// controls. Main thread only.
#include <gtkmm.h>

#include <memory>

#include "base/bytes.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "files/session/presentation_request.h"

namespace vexa::files::views {

class PeerPresentationPreferences : public Gtk::Box {
public:
    PeerPresentationPreferences(std::shared_ptr<UserDefaults> defaults, Uuid registrationID);

    // The menu of browser pages (`browser`) or of files.
    Gtk::DropDown& picker(bool browser) { return browser ? browser_ : file_; }
    // Shows the stored policies again.
    void refresh();

private:
    void row(const char* symbol, const char* title, Gtk::DropDown& picker, bool browser);

    std::shared_ptr<UserDefaults> defaults_;
    Uuid registrationID_;
    bool refreshing_ = false;
    Gtk::DropDown browser_, file_;
    Subscription changes_;
};

}  // namespace vexa::files::views
