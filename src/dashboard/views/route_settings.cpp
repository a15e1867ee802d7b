#include "dashboard/views/route_settings.h"

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "diagnostics/nat_probe.h"
#include "ui/form_layout.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

using diagnostics::NATDiagnosis;
using settings::ConnectionRoute;

namespace {

// The cloud route is the user's own cloud database here, so it is named as the status views name it.
constexpr const char* kCloudTitle = "Cloud";

struct RouteFacts {
    ConnectionRoute route;
    const char* identifier;
    const char* titleKey;  // none: the cloud route's own name
    const char* hintKey;
};
constexpr RouteFacts kRoutes[] = {
    {ConnectionRoute::icloud, "settings.connection.icloud", nullptr, "connection.route.icloud.mac.hint"},
    {ConnectionRoute::apns, "settings.connection.apns", "connection.method.push", "connection.route.push.mac.hint"},
    {ConnectionRoute::guest, "settings.connection.guest", "guest.connection.title", "connection.route.guest.mac.hint"},
    {ConnectionRoute::hotspot, "settings.connection.hotspotDirect", "connection.hotspot.enabled",
     "connection.route.hotspot.mac.hint"},
};

}  // namespace

// --- the NAT diagnosis -------------------------------------------------------------------------------

NATDiagnosisSheet::NATDiagnosisSheet(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {
    set_title(localized("nat.sheet.title"));
    set_name("nat.sheet");
    set_modal(true);
    set_default_size(420, -1);
    content_.set_margin(18);
    auto* title = Gtk::make_managed<Gtk::Label>(localized("nat.sheet.title"));
    title->add_css_class("title-3");
    title->set_xalign(0);
    content_.append(*title);
    auto* progress = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    progress->append(spinner_);
    stage_.set_xalign(0);
    stage_.set_name("nat.sheet.stage");
    progress->append(stage_);
    content_.append(*progress);
    result_.set_xalign(0);
    result_.set_wrap(true);
    result_.set_selectable(true);
    result_.set_name("nat.sheet.result");
    content_.append(result_);
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    buttons->set_halign(Gtk::Align::END);
    run_.set_label(localized("nat.sheet.again"));
    ui::identify(run_, "nat.sheet.again", localized("nat.sheet.again"));
    ui::styleSecondary(run_);
    run_.signal_clicked().connect([this] { start(); });
    buttons->append(run_);
    done_.set_label(localized("action.done"));
    ui::identify(done_, "nat.sheet.done", localized("action.done"));
    ui::stylePrimary(done_);
    done_.signal_clicked().connect([this] { hide(); });
    buttons->append(done_);
    content_.append(*buttons);
    set_child(content_);
    start();
}

NATDiagnosisSheet::~NATDiagnosisSheet() { alive_.reset(); }

void NATDiagnosisSheet::start() {
    if (running_) return;
    running_ = true;
    spinner_.start();
    spinner_.set_visible(true);
    run_.set_sensitive(false);
    stage_.set_text(localized("nat.stage.ipv4"));
    result_.set_text("");
    task_ = spawn(diagnose(alive_, this, defaults_));
}

Task<void> NATDiagnosisSheet::diagnose(std::weak_ptr<bool> alive, NATDiagnosisSheet* sheet,
                                       std::shared_ptr<UserDefaults> defaults) {
    // Stages are reported on the probe's own thread.
    auto progress = [alive, sheet](NATDiagnosis::Stage stage) {
        MainLoop::post([alive, sheet, stage] {
            if (alive.lock()) sheet->stage_.set_text(localized("nat.stage." + std::string(NATDiagnosis::name(stage))));
        });
    };
    std::optional<NATDiagnosis> result;
    try {
        auto hosts = diagnostics::NATProbe::Hosts::of(*defaults);
        auto run = diagnostics::NATProbe::run(progress, std::move(hosts));
        result = co_await std::move(run);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    if (alive.lock()) sheet->show(result);
}

void NATDiagnosisSheet::show(const std::optional<NATDiagnosis>& result) {
    running_ = false;
    spinner_.stop();
    spinner_.set_visible(false);
    run_.set_sensitive(true);
    stage_.set_text(localized(result ? "nat.sheet.finished" : "nat.sheet.failed"));
    if (result)
        result_.set_text(localized("nat.summary." + std::string(NATDiagnosis::name(result->summary()))) + "\n" +
                         result->code());
}

NATDiagnosticButton::NATDiagnosticButton(std::shared_ptr<UserDefaults> defaults, bool settings)
    : defaults_(std::move(defaults)) {
    const std::string title = localized(settings ? "nat.entry.settings" : "nat.entry.title");
    set_label(title);
    set_halign(Gtk::Align::START);
    ui::identify(*this, "settings.connection.natDiagnosis", title);
    ui::styleSecondary(*this);
    signal_clicked().connect([this] { setPresented(true); });
}

NATDiagnosticButton::~NATDiagnosticButton() {
    if (sheet_) sheet_->hide();
}

void NATDiagnosticButton::setPresented(bool presented) {
    if (!presented) {
        if (sheet_) sheet_->hide();
        return;
    }
    if (sheet_ && sheet_->get_visible()) return;
    sheet_ = std::make_unique<NATDiagnosisSheet>(defaults_);
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) sheet_->set_transient_for(*window);
    sheet_->present();
}

// --- the routes --------------------------------------------------------------------------------------

ConnectionRouteSettings::ConnectionRouteSettings(std::shared_ptr<session::SessionModel> model,
                                                 std::shared_ptr<lan::LANConnectionMonitor> monitor)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 18), model_(std::move(model)), defaults_(model_->cloudPreferences()) {
    for (const auto& facts : kRoutes) {
        auto* toggle = Gtk::make_managed<Gtk::Switch>();
        const std::string title = facts.titleKey ? localized(facts.titleKey) : kCloudTitle;
        routes_.append(*ui::labelledRow(title, localized(facts.hintKey), *toggle).row);
        toggle->set_name(facts.identifier);
        const auto route = facts.route;
        toggle->property_active().signal_changed().connect([this, route, toggle] {
            if (refreshing_) return;
            settings::setEnabled(route, toggle->get_active(), *defaults_);
            refresh();
        });
        switches_.push_back({route, toggle});
    }
    lan_ = std::make_unique<LANConnectionSettings>(routes_, std::move(monitor));
    append(*lan_);

    auto& preferredCard = ui::formSection(preferred_, localized("connection.paired.macs.title"),
                                          localized("connection.method.fallback.hint"));
    preferred_.set_name("settings.connection.preferredSection");
    const std::vector<Glib::ustring> options{kCloudTitle, localized("connection.method.push")};
    preferredPicker_.set_model(Gtk::StringList::create(options));
    const std::string pickerTitle = localized("connection.method.preferred");
    preferredCard.append(*ui::labelledRow(pickerTitle, {}, preferredPicker_).row);
    preferredPicker_.set_name("settings.connection.preferredSignaling");
    preferredPicker_.property_selected().signal_changed().connect([this] {
        if (refreshing_ || preferredPicker_.get_selected() > 1) return;
        model_->setPreferPush(preferredPicker_.get_selected() == 1);
    });
    append(preferred_);

    auto* natSection = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    auto& natCard = ui::formSection(*natSection, {}, localized("nat.entry.hint"));
    nat_ = std::make_unique<NATDiagnosticButton>(defaults_, true);
    natCard.append(*nat_);
    append(*natSection);

    // Another page or the status menu may switch a route; the preferred section follows at once.
    auto later = [this](const auto&...) { refresh(); };
    observations_.push_back(
        NotificationCenter::defaultCenter().observe(settings::kConnectionRoutesChanged, nullptr, later));
    observations_.push_back(defaults_->changed().connect([this](const std::string& key) {
        if (key.starts_with("connection.")) refresh();
    }));
    refresh();
}

ConnectionRouteSettings::~ConnectionRouteSettings() { observations_.clear(); }

Gtk::Switch& ConnectionRouteSettings::routeSwitch(ConnectionRoute route) {
    if (route == ConnectionRoute::lan) return lan_->routeSwitch();
    for (auto& s : switches_)
        if (s.route == route) return *s.toggle;
    return *switches_.front().toggle;
}

void ConnectionRouteSettings::refresh() {
    const bool was = refreshing_;
    refreshing_ = true;
    for (auto& s : switches_) s.toggle->set_active(settings::isEnabled(s.route, *defaults_));
    const bool both = settings::isEnabled(ConnectionRoute::icloud, *defaults_) &&
                      settings::isEnabled(ConnectionRoute::apns, *defaults_);
    preferred_.set_visible(both);
    preferredPicker_.set_selected(model_->preferPush() ? 1 : 0);
    refreshing_ = was;
}

}  // namespace vexa::dashboard::views
