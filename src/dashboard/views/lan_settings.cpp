/*
 * Edits the rules for direct LAN connections and shows how the current network fits them. The
 * monitor holds the shared state: an edit copies its rules, changes the copy and hands it back,
 * and the observers set up in the constructor answer with one posted refresh that rebuilds the
 * status, the entries and the offers. The view itself keeps little more than the drafts, the entry
 * type and the open permission alert. Adding the current network first refreshes the monitor and
 * checks again, and gateways can be added only after access to them has been granted.
 */
#include "dashboard/views/lan_settings.h"

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "dashboard/palette.h"
#include "platform/power/lid_power_client.h"
#include "ui/form_layout.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

using lan::LANConnectionMonitor;
using lan::LANConnectionRules;
using lan::LANGateway;

namespace {

constexpr const char* kGatewaySeparator = " \u00b7 ";

void installStyles() {
    // The text is built once, on first use. Colours are referenced by their @ names, so the style
    // sheet itself holds no colour values; the radius of 999px is far beyond half the badge's
    // height and gives round ends.
    static const std::string rules = std::string(".vexa-lan-matched { color: @") + palette::activeTint + "; }\n" +
                                     ".vexa-lan-unmatched { color: @" + palette::mutedText + "; }\n" +
                                     ".vexa-lan-badge { font-weight: 500; color: @" +
                                     palette::activeTint + "; background-color: @" + palette::activeFill +
                                     "; border-radius: 999px; padding: 4px 9px; }\n";
    ui::addStyles(rules);
}

// Address and MAC must both be equal, character for character, so a router with a known address
// but another MAC counts as a new gateway. Drafts pass through LANGateway::normalized before they
// are compared.
bool containsGateway(const std::vector<LANGateway>& list, const LANGateway& gateway) {
    for (const auto& g : list)
        if (g.ip == gateway.ip && g.mac == gateway.mac) return true;
    return false;
}

// A full gateway replaces a legacy entry of its address; whether it was new.
bool addGateway(LANConnectionRules& rules, const LANGateway& gateway) {
    if (containsGateway(rules.gateways, gateway)) return false;
    rules.gateways.push_back(gateway);
    rules.removeLegacyGatewayIP(gateway.ip);
    return true;
}

// The title is also the key by which removeButton finds a gateway's row.
std::string gatewayTitle(const LANGateway& gateway) { return gateway.ip + kGatewaySeparator + gateway.mac; }

// Starts from the shared note label and swaps only its text size class.
Gtk::Label& footnote(const std::string& text) {
    auto& label = ui::note(text);
    label.remove_css_class("vexa-caption");
    label.add_css_class("vexa-footnote");
    return label;
}

// Removing a managed child drops the box's hold on it, so stored pointers to the old buttons must
// be cleared along with this.
void clear(Gtk::Box& box) {
    while (auto* child = box.get_first_child()) box.remove(*child);
}

Gtk::Button& offer(const std::string& title) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* symbol = Gtk::make_managed<Gtk::Image>();
    symbol->set_from_icon_name(ui::iconForSymbol("plus.circle"));
    ui::hideFromAccessibility(*symbol);
    content->append(*symbol);
    content->append(*Gtk::make_managed<Gtk::Label>(title));
    button->set_child(*content);
    button->set_halign(Gtk::Align::START);
    ui::stylePrimary(*button);
    // The button's child is a box and not a plain label, so its accessible name is set by hand.
    ui::accessibleLabel(*button, title);
    return *button;
}

}  // namespace

// The add button and the offers share this test, so a name that is already listed is refused in
// both places.
bool isAddableNetworkName(std::string_view name, const std::vector<std::string>& listed) {
    return LANConnectionRules::isAcceptableNetworkName(name) && !lan::containsMatching(name, listed);
}

NetworkStatus NetworkStatus::of(bool onAllowedInterface, const std::vector<std::string>& currentSSIDs,
                                const std::vector<std::string>& listedSSIDs) {
    // The first name that explains the state is reported. With "Cafe" and "Home" current and
    // "Home" listed, an allowed interface gives matchedWiFi for "Home", and none gives
    // unlistedWiFi for "Cafe".
    for (const auto& name : currentSSIDs) {
        const bool listed = lan::containsMatching(name, listedSSIDs);
        if (onAllowedInterface && listed) return {Kind::matchedWiFi, name};
        if (!onAllowedInterface && !listed) return {Kind::unlistedWiFi, name};
    }
    // Reached when no name explains the state: the interface is allowed though no current name is
    // listed, or it is not allowed and no unlisted name is present.
    return {onAllowedInterface ? Kind::matchedNetwork : Kind::unmatched, {}};
}

std::string NetworkStatus::text() const {
    switch (kind) {
        case Kind::matchedWiFi:
            return localizedFormat("lan.status.matched.wifi", {name});
        case Kind::unlistedWiFi:
            return localizedFormat("lan.status.unlisted.wifi", {name});
        case Kind::matchedNetwork:
            return localized("lan.status.matched.network");
        case Kind::unmatched:
            break;
    }
    return localized("lan.status.unmatched");
}

LANConnectionSettings::LANConnectionSettings(Gtk::Widget& otherRoutes, std::shared_ptr<LANConnectionMonitor> monitor)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 6), monitor_(std::move(monitor)) {
    installStyles();
    auto* card = &ui::formSection(*this, localized("connection.routes.title"), localized("connection.routes.hint"));
    card->append(otherRoutes);
    const std::string title = localized("lan.direct.enabled");
    card->append(*ui::labelledRow(title, localized("lan.direct.hint"), routeSwitch_).row);
    routeSwitch_.set_name("settings.connection.lanDirect");
    routeSwitch_.property_active().signal_changed().connect([this] {
        // refresh sets the switch from the rules; without this guard that would write the rules
        // back as if the user had clicked.
        if (refreshing_) return;
        const bool on = routeSwitch_.get_active();
        editRules(*monitor_, [on](LANConnectionRules& rules) { rules.isEnabled = on; });
    });

    // Everything that matters only with the route enabled goes into this box, so refresh can hide
    // it in one step.
    details_.set_margin_start(16);
    card->append(details_);
    statusSymbol_.set_size_request(18, -1);
    ui::hideFromAccessibility(statusSymbol_);
    status_.append(statusSymbol_);
    statusText_.set_xalign(0);
    statusText_.set_wrap(true);
    statusText_.set_name("settings.connection.lanStatus");
    status_.append(statusText_);
    details_.append(status_);
    details_.append(entries_);
    details_.append(offers_);

    manual_.set_label(localized("lan.manual.add"));
    ui::identify(manual_, "settings.connection.lanManual", localized("lan.manual.add"));
    manual_.set_child(form_);
    form_.set_margin_top(6);
    // The order is fixed: index 0 is the network name and 1 the gateway, as the selection handler
    // and refreshForm both assume.
    const std::vector<Glib::ustring> types{localized("lan.ssid.name"), localized("lan.gateway.name")};
    entryType_.set_model(Gtk::StringList::create(types));
    form_.append(*ui::labelledRow(localized("lan.entry.type"), {}, entryType_).row);
    entryType_.set_name("settings.connection.lanEntryType");
    entryType_.property_selected().signal_changed().connect([this] {
        if (refreshing_) return;
        setEntryType(entryType_.get_selected() == 1 ? EntryType::gateway : EntryType::ssid);
    });
    draft_.set_name("settings.connection.lanEntry");
    macDraft_.set_name("settings.connection.lanMAC");
    for (auto* field : {&draft_, &macDraft_}) {
        field->set_input_hints(Gtk::InputHints::NO_SPELLCHECK);
        field->set_hexpand(true);
        // Each keystroke updates the add button. refreshForm never writes the texts, so this can't
        // call itself in a loop.
        field->signal_changed().connect([this] { refreshForm(); });
        field->signal_activate().connect([this] {
            // Enter works even while the add button is insensitive, so the add methods check the
            // draft themselves.
            if (type_ == EntryType::ssid) addDraftSSID();
            else addDraftGateway();
        });
    }
    macDraft_.set_placeholder_text(localized("lan.gateway.mac"));
    ui::accessibleLabel(macDraft_, localized("lan.gateway.mac"));
    gatewayFields_.set_hexpand(true);
    gatewayFields_.append(draft_);
    gatewayFields_.append(macDraft_);
    fields_.append(gatewayFields_);
    add_.set_label(localized("action.add"));
    add_.set_valign(Gtk::Align::CENTER);
    ui::identify(add_, "settings.connection.lanAdd", localized("action.add"));
    add_.signal_clicked().connect([this] {
        if (type_ == EntryType::ssid) addDraftSSID();
        else addDraftGateway();
    });
    fields_.append(add_);
    form_.append(fields_);
    details_.append(manual_);

    gatewayAccess_.set_name("settings.connection.gatewayAccess");
    gatewayAccess_.set_halign(Gtk::Align::START);
    ui::styleSecondary(gatewayAccess_);
    gatewayAccess_.signal_clicked().connect([this] { toggleGatewayAccess(); });
    details_.append(gatewayAccess_);

    // The new value is ignored: the refresh reads the monitor afresh, so one handler serves all
    // four values.
    auto changed = [this](const auto&) { scheduleRefresh(); };
    observations_.push_back(monitor_->rules.observe(changed));
    observations_.push_back(monitor_->allowedInterfaces.observe(changed));
    observations_.push_back(monitor_->currentSSIDs.observe(changed));
    observations_.push_back(monitor_->currentGateways.observe(changed));
    // The network or the location access may have changed while another application was in front,
    // so both are asked for again.
    observations_.push_back(monitor_->defaults()->notifications().observe(
        platform::power::applicationDidBecomeActive, nullptr, [this](const Notification&) { refreshNetworks(); }));
    signal_map().connect([this] { refreshNetworks(); });
    // The first refresh runs directly, not posted, so the view is filled in before it is first
    // shown.
    refresh();
}

LANConnectionSettings::~LANConnectionSettings() {
    // A refresh that is already posted finds the token expired and leaves the destroyed view
    // alone.
    alive_.reset();
    networksTask_.cancel();
    if (gatewayAlert_) gatewayAlert_->hide();
}

void LANConnectionSettings::refreshNetworks() {
    location_.refresh();
    // A newer request replaces the one still running, so showing and activating in quick
    // succession doesn't pile up refreshes.
    networksTask_.cancel();
    networksTask_ = spawn(monitor_->refresh());
}

void LANConnectionSettings::scheduleRefresh() {
    // Changes that arrive together are merged: if one monitor refresh alters three observed
    // values, the first call posts and the other two return here.
    if (*pending_) return;
    *pending_ = true;
    // Posting also protects the rows: a click on a remove button changes the rules, and rebuilding
    // at once could destroy that button inside its own signal. The flag is held by shared pointer,
    // so the closure can reset it even after the view is gone.
    MainLoop::post([alive = std::weak_ptr(alive_), pending = pending_, this] {
        *pending = false;
        if (alive.lock()) refresh();
    });
}

void LANConnectionSettings::refresh() {
    const auto& rules = monitor_->rules.get();
    // The earlier value is put back instead of false, so a nested call doesn't lift the guard of
    // an outer one.
    const bool was = refreshing_;
    refreshing_ = true;
    routeSwitch_.set_active(rules.isEnabled);
    refreshing_ = was;
    details_.set_visible(rules.isEnabled);
    // A non-empty set of allowed interfaces counts as matched, whatever the names say; the names
    // only pick the wording.
    const auto status =
        NetworkStatus::of(!monitor_->allowedInterfaces->empty(), monitor_->currentSSIDs.get(), rules.ssids);
    statusSymbol_.set_from_icon_name(ui::iconForSymbol(status.matched() ? "checkmark.circle.fill" : "minus.circle"));
    ui::setClass(statusSymbol_, "vexa-lan-matched", status.matched());
    ui::setClass(statusSymbol_, "vexa-lan-unmatched", !status.matched());
    statusText_.set_text(status.text());
    ui::accessibleLabel(statusText_, status.text());
    rebuildEntries();
    rebuildOffers();
    refreshForm();
}

Gtk::Box& LANConnectionSettings::entryRow(const std::string& symbol, const std::string& title, bool current,
                                          std::function<void()> remove) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(ui::iconForSymbol(symbol));
    image->set_size_request(18, -1);
    image->add_css_class("dim-label");
    ui::hideFromAccessibility(*image);
    row->append(*image);
    auto* label = Gtk::make_managed<Gtk::Label>(title);
    label->set_xalign(0);
    label->set_hexpand(true);
    // Cutting in the middle keeps the start of the address and the end of the MAC readable.
    label->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    row->append(*label);
    if (current) {
        auto* badge = Gtk::make_managed<Gtk::Label>(localized("lan.entry.current"));
        badge->add_css_class("vexa-lan-badge");
        badge->add_css_class("vexa-caption");
        badge->set_valign(Gtk::Align::CENTER);
        row->append(*badge);
    }
    auto* trash = Gtk::make_managed<Gtk::Button>();
    trash->set_icon_name(ui::iconForSymbol("trash"));
    trash->set_has_frame(false);
    trash->add_css_class("destructive-action");
    ui::accessibleLabel(*trash, localizedFormat("lan.remove.entry", {title}));
    trash->signal_clicked().connect(std::move(remove));
    row->append(*trash);
    // The pointer is good only until the next rebuild, which clears this list.
    removeButtons_.emplace_back(title, trash);
    return *row;
}

void LANConnectionSettings::rebuildEntries() {
    clear(entries_);
    removeButtons_.clear();
    const auto rules = monitor_->rules.get();
    // The handlers hold the monitor and a copy of their entry, never the view, so they don't
    // depend on its lifetime or on list positions that may have shifted.
    auto monitor = monitor_;
    for (const auto& name : rules.ssids) {
        const bool current = lan::containsMatching(name, monitor_->currentSSIDs.get());
        entries_.append(entryRow("wifi", name, current, [monitor, name] {
            editRules(*monitor, [&name](LANConnectionRules& r) { r.removeNetworkName(name); });
        }));
    }
    for (const auto& gateway : rules.gateways) {
        const bool current = containsGateway(monitor_->currentGateways.get(), gateway);
        entries_.append(entryRow("wifi.router", gatewayTitle(gateway), current, [monitor, gateway] {
            editRules(*monitor, [&gateway](LANConnectionRules& r) { r.removeMatchingGateways(gateway.ip, gateway.mac); });
        }));
    }
    for (const auto& ip : rules.legacyGatewayIPs) {
        // A legacy entry has an address but no MAC, so it can't be compared as a full gateway and
        // is never marked as current.
        entries_.append(entryRow("wifi.router", ip, false, [monitor, ip] {
            editRules(*monitor, [&ip](LANConnectionRules& r) { r.removeLegacyGatewayIP(ip); });
        }));
    }
    // The legacy rows come last, so this single note stands directly under them.
    if (!rules.legacyGatewayIPs.empty()) {
        auto& legacy = footnote(localized("lan.gateway.legacy"));
        legacy.set_name("settings.connection.lanLegacyNote");
        entries_.append(legacy);
    }
    // An empty box is hidden, or the spacing around it would still show.
    entries_.set_visible(entries_.get_first_child() != nullptr);
}

void LANConnectionSettings::rebuildOffers() {
    clear(offers_);
    offerButtons_.clear();
    const auto& rules = monitor_->rules.get();
    auto monitor = monitor_;
    for (const auto& name : monitor_->currentSSIDs.get()) {
        if (!isAddableNetworkName(name, rules.ssids)) continue;
        const std::string title = localizedFormat("lan.add.current.ssid", {name});
        auto& button = offer(title);
        // The offer may be out of date by the time it is clicked, so the task checks again before
        // it adds the name.
        button.signal_clicked().connect([monitor, name] { spawn(addCurrentSSID(monitor, name)); });
        offers_.append(button);
        offerButtons_.emplace_back(title, &button);
    }
    // Current gateways are offered only with the route enabled and access granted; without the
    // grant neither the offers nor the note about missing gateways appears.
    if (rules.isEnabled && rules.gatewayAccessGranted) {
        for (const auto& gateway : monitor_->currentGateways.get()) {
            if (containsGateway(rules.gateways, gateway)) continue;
            const std::string title = localizedFormat("lan.add.current.gateway", {gatewayTitle(gateway)});
            auto& button = offer(title);
            button.signal_clicked().connect([monitor, gateway] { spawn(addCurrentGateway(monitor, gateway)); });
            offers_.append(button);
            offerButtons_.emplace_back(title, &button);
        }
        if (monitor_->currentGateways->empty()) {
            auto& unavailable = footnote(localized("lan.gateway.unavailable"));
            unavailable.set_name("settings.connection.lanGatewayUnavailable");
            offers_.append(unavailable);
        }
    }
    // The note appears only when location access is granted and still no name is known. Without
    // access the empty list has another explanation, and with an allowed interface the user needs
    // no name.
    if (monitor_->currentSSIDs->empty() && monitor_->allowedInterfaces->empty() &&
        location_.status() == SSIDLocationAccess::Status::granted) {
        auto& unavailable = footnote(localized("lan.ssid.unavailable"));
        unavailable.set_name("settings.connection.lanSSIDUnavailable");
        offers_.append(unavailable);
    }
    offers_.set_visible(offers_.get_first_child() != nullptr);
}

void LANConnectionSettings::refreshForm() {
    const auto& rules = monitor_->rules.get();
    const bool was = refreshing_;
    // Setting the selection fires the same signal as a user's choice, so it needs the guard that
    // the switch has.
    refreshing_ = true;
    entryType_.set_selected(type_ == EntryType::gateway ? 1 : 0);
    refreshing_ = was;
    const bool gateway = type_ == EntryType::gateway;
    const std::string placeholder = localized(gateway ? "lan.gateway.input" : "lan.ssid.name");
    draft_.set_placeholder_text(placeholder);
    ui::accessibleLabel(draft_, placeholder);
    macDraft_.set_visible(gateway);
    // Without access the gateway fields vanish, while the access button outside this box stays
    // reachable.
    fields_.set_visible(!gateway || rules.gatewayAccessGranted);
    if (gateway) {
        // There is no candidate until both fields normalize to a gateway, so a half-typed MAC
        // keeps the button insensitive.
        const auto candidate = draftGateway();
        add_.set_sensitive(candidate && !containsGateway(rules.gateways, *candidate));
    } else {
        add_.set_sensitive(isAddableNetworkName(std::string(draft_.get_text()), rules.ssids));
    }
    const std::string access = localized(rules.gatewayAccessGranted ? "lan.gateway.revoke" : "lan.gateway.access");
    gatewayAccess_.set_label(access);
    ui::accessibleLabel(gatewayAccess_, access);
}

// Gives null when no row has this title. Don't keep the pointer: the next refresh replaces the
// buttons.
Gtk::Button* LANConnectionSettings::removeButton(const std::string& title) {
    for (auto& [t, b] : removeButtons_)
        if (t == title) return b;
    return nullptr;
}

Gtk::Button* LANConnectionSettings::offerButton(const std::string& title) {
    for (auto& [t, b] : offerButtons_)
        if (t == title) return b;
    return nullptr;
}

void LANConnectionSettings::setEntryType(EntryType type) {
    // Choosing the same type again returns early and so keeps what was typed.
    if (type == type_) return;
    // The type is set before the fields are cleared, because clearing fires their change signal
    // and refreshForm then already runs for the new type.
    type_ = type;
    draft_.set_text("");
    macDraft_.set_text("");
    const auto& rules = monitor_->rules.get();
    // Cancelling the alert leaves the gateway type selected with its fields hidden; the access
    // button can bring the question back.
    if (type == EntryType::gateway && rules.isEnabled && !rules.gatewayAccessGranted) explainGatewayAccess();
    refreshForm();
}

void LANConnectionSettings::explainGatewayAccess() {
    // One alert at a time: both the type selector and the access button lead here.
    if (gatewayAlert_) return;
    gatewayAlert_ = std::make_unique<Gtk::MessageDialog>(localized("lan.gateway.permission.title"), false,
                                                         Gtk::MessageType::QUESTION, Gtk::ButtonsType::NONE, true);
    // Outside a window the root is null or no window, and the alert then opens without a parent.
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) gatewayAlert_->set_transient_for(*window);
    gatewayAlert_->set_name("settings.connection.gatewayAlert");
    gatewayAlert_->set_secondary_text(localized("lan.gateway.permission.message"));
    gatewayAlert_->add_button(localized("action.cancel"), Gtk::ResponseType::CANCEL);
    gatewayAlert_->add_button(localized("lan.gateway.permission.allow"), Gtk::ResponseType::ACCEPT);
    // Any response but ACCEPT counts as a refusal, including closing the dialog.
    gatewayAlert_->signal_response().connect(
        [this](int response) { answerGatewayAlert(response == Gtk::ResponseType::ACCEPT); });
    gatewayAlert_->present();
}

void LANConnectionSettings::answerGatewayAlert(bool allow) {
    if (gatewayAlert_) {
        // The dialog is still emitting its response signal, so it must not be destroyed here. The
        // empty closure carries the last reference to a later turn of the main loop, and
        // gatewayAlert_ is already null, so a new alert can open.
        auto dialog = std::shared_ptr<Gtk::MessageDialog>(std::move(gatewayAlert_));
        dialog->hide();
        MainLoop::post([dialog] {});
    }
    // The route may have been switched off while the alert was open; a late consent then grants
    // nothing.
    if (!allow || !monitor_->rules->isEnabled) return;
    editRules(*monitor_, [](LANConnectionRules& rules) { rules.gatewayAccessGranted = true; });
    // The alert can come from the access button while the form still shows network names, so the
    // form moves to gateways here.
    type_ = EntryType::gateway;
    refreshForm();
}

void LANConnectionSettings::toggleGatewayAccess() {
    // Granting asks first, while revoking takes effect at once. The change made here touches the
    // flag alone, not the listed gateways.
    if (!monitor_->rules->gatewayAccessGranted) {
        explainGatewayAccess();
        return;
    }
    editRules(*monitor_, [](LANConnectionRules& rules) { rules.gatewayAccessGranted = false; });
}

std::optional<LANGateway> LANConnectionSettings::draftGateway() const {
    return LANGateway::normalized(std::string(draft_.get_text()), std::string(macDraft_.get_text()));
}

void LANConnectionSettings::addDraftSSID() {
    const std::string name = draft_.get_text();
    bool appended = false;
    editRules(*monitor_, [&](LANConnectionRules& rules) { appended = rules.addNetworkName(name); });
    // A refused name stays in the field so the user can correct it.
    if (appended) draft_.set_text("");
}

void LANConnectionSettings::addDraftGateway() {
    const auto gateway = draftGateway();
    if (!gateway) return;
    bool added = false;
    // The change runs before editRules returns, so capturing the local flag and draft by reference
    // is sound.
    editRules(*monitor_, [&](LANConnectionRules& rules) { added = addGateway(rules, *gateway); });
    if (!added) return;
    draft_.set_text("");
    macDraft_.set_text("");
}

// The parameters are taken by value because the coroutine outlives the click handler: its frame
// keeps the monitor and the name alive across the wait.
Task<void> LANConnectionSettings::addCurrentSSID(std::shared_ptr<LANConnectionMonitor> monitor, std::string name) {
    co_await monitor->refresh();
    // If "Cafe" was offered but the refreshed monitor reports only "Home", nothing is added. The
    // same goes for a route switched off in the meantime.
    if (!monitor->rules->isEnabled || !lan::containsMatching(name, monitor->currentSSIDs.get())) co_return;
    editRules(*monitor, [&name](LANConnectionRules& rules) { rules.addNetworkName(name); });
}

Task<void> LANConnectionSettings::addCurrentGateway(std::shared_ptr<LANConnectionMonitor> monitor, LANGateway gateway) {
    co_await monitor->refresh();
    const auto& rules = monitor->rules.get();
    // Access may have been revoked during the wait as well, so all three conditions are tested on
    // the refreshed state.
    if (!rules.isEnabled || !rules.gatewayAccessGranted || !containsGateway(monitor->currentGateways.get(), gateway))
        co_return;
    editRules(*monitor, [&gateway](LANConnectionRules& r) { addGateway(r, gateway); });
}

void LANConnectionSettings::editRules(LANConnectionMonitor& monitor,
                                      const std::function<void(LANConnectionRules&)>& change) {
    // The change works on a copy and the monitor receives it whole, so a change of several steps,
    // such as adding a gateway and dropping its legacy entry, arrives as one new value. setRules
    // is called even when the change left the copy as it was.
    auto copy = monitor.rules.get();
    change(copy);
    monitor.setRules(std::move(copy));
}

}  // namespace vexa::dashboard::views
