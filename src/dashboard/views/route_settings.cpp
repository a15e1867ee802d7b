/*
 * Builds the route switches from a table, adds the local network part, the preferred signalling
 * and the NAT entry, and keeps them in step with the stored preferences. A switch writes its
 * preference and then calls refresh(), which reads everything back; changes made elsewhere arrive
 * through the observations and end in the same refresh(). While refresh() sets the widgets,
 * refreshing_ keeps their handlers from writing the values back.
 */
#include "dashboard/views/route_settings.h"

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "ui/form_layout.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

using settings::ConnectionRoute;

namespace {

// The cloud route is the user's own cloud database here, so it is named as the status views name it.
constexpr const char* kCloudTitle = "Cloud";

// One entry makes one switch, in table order. The local network route is missing on purpose of the
// table's loop: LANConnectionSettings brings its own switch, and routeSwitch() asks for it there.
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

// --- the routes --------------------------------------------------------------------------------------

ConnectionRouteSettings::ConnectionRouteSettings(std::shared_ptr<session::OwnDevice> model,
                                                 std::shared_ptr<lan::LANConnectionMonitor> monitor,
                                                 std::unique_ptr<Gtk::Widget> natButton)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 18),
      model_(std::move(model)),
      defaults_(model_->cloudPreferences()),
      nat_(std::move(natButton)) {
    for (const auto& facts : kRoutes) {
        auto* toggle = Gtk::make_managed<Gtk::Switch>();
        const std::string title = facts.titleKey ? localized(facts.titleKey) : kCloudTitle;
        routes_.append(*ui::labelledRow(title, localized(facts.hintKey), *toggle).row);
        toggle->set_name(facts.identifier);
        const auto route = facts.route;
        toggle->property_active().signal_changed().connect([this, route, toggle] {
            // set_active() in refresh() raises this same signal, and only a change by the user may
            // be written.
            if (refreshing_) return;
            settings::setEnabled(route, toggle->get_active(), *defaults_);
            // Shows or hides the preferred section at once: switching on push while the cloud
            // route is on makes both true, and the choice appears.
            refresh();
        });
        switches_.push_back({route, toggle});
    }
    lan_ = std::make_unique<LANConnectionSettings>(routes_, std::move(monitor));
    append(*lan_);

    auto& preferredCard = ui::formSection(preferred_, localized("connection.paired.macs.title"),
                                          localized("connection.method.fallback.hint"));
    preferred_.set_name("settings.connection.preferredSection");
    // The order is relied on below: position 0 is the cloud and 1 is push, both when the choice is
    // written and when refresh() selects it.
    const std::vector<Glib::ustring> options{kCloudTitle, localized("connection.method.push")};
    preferredPicker_.set_model(Gtk::StringList::create(options));
    const std::string pickerTitle = localized("connection.method.preferred");
    preferredCard.append(*ui::labelledRow(pickerTitle, {}, preferredPicker_).row);
    preferredPicker_.set_name("settings.connection.preferredSignaling");
    preferredPicker_.property_selected().signal_changed().connect([this] {
        // With nothing selected GTK reports a position far above 1, which would otherwise be taken
        // for the cloud.
        if (refreshing_ || preferredPicker_.get_selected() > 1) return;
        model_->setPreferPush(preferredPicker_.get_selected() == 1);
    });
    append(preferred_);

    auto* natSection = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    auto& natCard = ui::formSection(*natSection, {}, localized("nat.entry.hint"));
    // An empty box stands in for an absent button, so that natButton() has something to refer to.
    if (!nat_) nat_ = std::make_unique<Gtk::Box>();
    natCard.append(*nat_);
    append(*natSection);

    // Another page or the status menu may switch a route; the preferred section follows at once.
    auto later = [this](const auto&...) { refresh(); };
    observations_.push_back(defaults_->notifications().observe(settings::kConnectionRoutesChanged, nullptr, later));
    observations_.push_back(defaults_->changed().connect([this](const std::string& key) {
        // Other preferences change too; only keys such as "connection.x" can concern this page.
        if (key.starts_with("connection.")) refresh();
    }));
    refresh();
}

// The callbacks hold this, so they are dropped while the widgets refresh() touches still exist.
ConnectionRouteSettings::~ConnectionRouteSettings() { observations_.clear(); }

Gtk::Switch& ConnectionRouteSettings::routeSwitch(ConnectionRoute route) {
    if (route == ConnectionRoute::lan) return lan_->routeSwitch();
    for (auto& s : switches_)
        if (s.route == route) return *s.toggle;
    // A route with no switch of its own gets the first one, the cloud's, as a reference has to be
    // returned.
    return *switches_.front().toggle;
}

void ConnectionRouteSettings::refresh() {
    // The earlier value is put back at the end instead of false, so a refresh() nested in another
    // does not lift the guard while the outer one is still setting widgets.
    const bool was = refreshing_;
    refreshing_ = true;
    for (auto& s : switches_) s.toggle->set_active(settings::isEnabled(s.route, *defaults_));
    const bool both = settings::isEnabled(ConnectionRoute::icloud, *defaults_) &&
                      settings::isEnabled(ConnectionRoute::apns, *defaults_);
    preferred_.set_visible(both);
    // Selected even while the section is hidden, so the picker is right the moment it appears.
    preferredPicker_.set_selected(model_->preferPush() ? 1 : 0);
    refreshing_ = was;
}

}  // namespace vexa::dashboard::views
