#pragma once
// The connection routes of the settings: a switch for each signalling route (the four plain ones, then
// the same-network route with its allowed networks), the preferred signalling while both the cloud and
// the push route are on, and the NAT diagnosis. Every switch reads its value from the session model's
// preferences whenever the page refreshes and writes through at once; a write of the value already held
// writes and announces nothing. Widget names are the accessibility identifiers. Main thread only.
#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "dashboard/views/lan_settings.h"
#include "diagnostics/nat_diagnosis.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"

namespace vexa::dashboard::views {

// A sheet that runs one NAT diagnosis and shows its stage, then its code and summary.
class NATDiagnosisSheet : public Gtk::Window {
public:
    explicit NATDiagnosisSheet(std::shared_ptr<UserDefaults> defaults);
    ~NATDiagnosisSheet() override;

    Gtk::Label& stageLine() { return stage_; }
    Gtk::Label& resultLine() { return result_; }
    Gtk::Button& runButton() { return run_; }
    Gtk::Button& doneButton() { return done_; }
    bool running() const { return running_; }
    void start();

private:
    static Task<void> diagnose(std::weak_ptr<bool> alive, NATDiagnosisSheet* sheet, std::shared_ptr<UserDefaults> defaults);
    void show(const std::optional<diagnostics::NATDiagnosis>& result);

    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool running_ = false;
    Gtk::Box content_{Gtk::Orientation::VERTICAL, 10};
    Gtk::Spinner spinner_;
    Gtk::Label stage_;
    Gtk::Label result_;
    Gtk::Button run_;
    Gtk::Button done_;
    ScopedTask task_;
};

// The button that opens the diagnosis sheet (`settings`: the settings page's wording).
class NATDiagnosticButton : public Gtk::Button {
public:
    NATDiagnosticButton(std::shared_ptr<UserDefaults> defaults, bool settings);
    ~NATDiagnosticButton() override;
    bool presented() const { return static_cast<bool>(sheet_); }
    NATDiagnosisSheet* sheet() { return sheet_.get(); }
    void setPresented(bool presented);

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::unique_ptr<NATDiagnosisSheet> sheet_;
};

class ConnectionRouteSettings : public Gtk::Box {
public:
    ConnectionRouteSettings(std::shared_ptr<session::SessionModel> model,
                            std::shared_ptr<lan::LANConnectionMonitor> monitor);
    ~ConnectionRouteSettings() override;

    Gtk::Switch& routeSwitch(settings::ConnectionRoute route);
    LANConnectionSettings& lanSettings() { return *lan_; }
    Gtk::Widget& preferredSection() { return preferred_; }
    Gtk::DropDown& preferredPicker() { return preferredPicker_; }
    NATDiagnosticButton& natButton() { return *nat_; }
    void refresh();

private:
    struct RouteSwitch {
        settings::ConnectionRoute route;
        Gtk::Switch* toggle;
    };

    std::shared_ptr<session::SessionModel> model_;
    std::shared_ptr<UserDefaults> defaults_;
    bool refreshing_ = false;
    Gtk::Box routes_{Gtk::Orientation::VERTICAL, 10};
    std::vector<RouteSwitch> switches_;
    std::unique_ptr<LANConnectionSettings> lan_;
    Gtk::Box preferred_{Gtk::Orientation::VERTICAL, 6};
    Gtk::DropDown preferredPicker_;
    std::unique_ptr<NATDiagnosticButton> nat_;
    std::vector<Subscription> observations_;
};

}  // namespace vexa::dashboard::views
