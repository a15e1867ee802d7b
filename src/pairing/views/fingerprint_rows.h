#pragma once
// This computer's own fingerprint row and the section that removes every pairing after a confirmation,
// with the failures of the last attempt one above the other. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "pairing/views/pairing_forms.h"
#include "session/own_device.h"

namespace vexa::pairing::views {

class OwnFingerprintRow : public Gtk::Box {
public:
    explicit OwnFingerprintRow(std::shared_ptr<session::OwnDevice> model);
    void refresh();
    std::string shownValue() const { return value_; }

private:
    std::shared_ptr<session::OwnDevice> model_;
    std::string value_;
    Fingerprint fingerprint_;
    ModelObserver observer_;
};

class PairingResetSection : public Gtk::Box {
public:
    // `unregister` removes every pairing and gives the descriptions of what failed.
    using Unregister = std::function<Task<std::vector<std::string>>()>;
    PairingResetSection(std::shared_ptr<session::OwnDevice> setup, Unregister unregister);
    ~PairingResetSection() override;

    Gtk::Button& removeButton() { return remove_; }
    Gtk::Label& failures() { return failures_; }
    Gtk::MessageDialog* confirmation() { return confirmation_.get(); }
    bool resetting() const { return resetting_; }
    void refresh();
    void startReset();

private:
    static Task<void> reset(std::weak_ptr<bool> alive, PairingResetSection* section, Unregister unregister);
    std::shared_ptr<session::OwnDevice> setup_;
    Unregister unregister_;
    bool resetting_ = false;
    std::vector<std::string> resetFailures_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    TaskHandle task_;
    Gtk::Button remove_;
    Gtk::Label failures_;
    std::unique_ptr<Gtk::MessageDialog> confirmation_;
    ModelObserver observer_;
};

}  // namespace vexa::pairing::views
