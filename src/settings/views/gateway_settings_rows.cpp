/*
 * Edits the push gateway and the STUN server in one card. The rows hold only drafts: a change goes
 * from the entry into the stored preferences and the setup model, and `show` then fills every row
 * again from the preferences. The gateway path may pause to read an authority file and continues
 * in a callback, with `applying_` keeping a second change out meanwhile. The STUN path finishes
 * within the call.
 */
#include "settings/views/gateway_settings_rows.h"

#include "base/strings.h"
#include "diagnostics/gateway_mapping_session.h"
#include "protocol/text_rules.h"
#include "settings/views/form_rows.h"
#include "signaling/client.h"
#include "signaling/post.h"
#include "signaling/push_gateway_choice.h"
#include "signaling/push_progress.h"
#include "ui/widgets.h"

namespace vexa::settings::views {

using diagnostics::GatewayMappingSession;
using signaling::GatewaySettings;

namespace {

// The second button is appended before the first, so it stands to its left: Remove, then Change. A
// null second button leaves the first alone.
Gtk::Box& buttonRow(Gtk::Button& first, Gtk::Button* second) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->set_halign(Gtk::Align::END);
    if (second) row->append(*second);
    row->append(first);
    return *row;
}

}  // namespace

std::filesystem::path GatewaySettingsRows::defaultAuthorityFolder() { return GatewaySettings::authorityFolder(); }

GatewaySettingsRows::GatewaySettingsRows(std::shared_ptr<session::OwnDevice> setup,
                                         std::function<void()> registerAgain, std::filesystem::path authorityFolder)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8),
      setup_(std::move(setup)),
      registerAgain_(std::move(registerAgain)),
      authorityFolder_(std::move(authorityFolder)) {
    set_name("settings.gateway");
    auto& card = formSection(*this, localized("settings.gateway.title"), localized("settings.gateway.hint"));
    address_.set_placeholder_text("https://NAME");
    address_.set_hexpand(true);
    card.append(*labelledRow(localized("push.gateway.address"), {}, address_).row);
    ui::identify(address_, "settings.gateway.address", localized("push.gateway.address"));
    authority_.set_placeholder_text(localized("push.gateway.authority.placeholder"));
    authority_.set_hexpand(true);
    card.append(*labelledRow(localized("push.gateway.authority"), {}, authority_).row);
    ui::identify(authority_, "settings.gateway.authority", localized("push.gateway.authority"));
    state_.set_name("settings.gateway.state");
    state_.set_xalign(0);
    state_.set_wrap(true);
    state_.set_selectable(true);
    state_.add_css_class("dim-label");
    card.append(state_);
    problem_.set_name("settings.gateway.problem");
    problem_.set_xalign(0);
    problem_.set_wrap(true);
    problem_.set_selectable(true);
    problem_.add_css_class("vexa-danger-text");
    // Hidden until `show` receives a problem, so the card keeps no gap for it.
    problem_.set_visible(false);
    card.append(problem_);
    change_.set_label(localized("settings.gateway.change"));
    ui::identify(change_, "settings.gateway.change", localized("settings.gateway.change"));
    ui::styleSecondary(change_);
    remove_.set_label(localized("settings.gateway.remove"));
    ui::identify(remove_, "settings.gateway.remove", localized("settings.gateway.remove"));
    ui::styleSecondary(remove_, true);
    card.append(buttonRow(change_, &remove_));
    change_.signal_clicked().connect([this] { applyGateway(); });
    address_.signal_activate().connect([this] { applyGateway(); });
    remove_.signal_clicked().connect([this] { removeGateway(); });

    stun_.set_placeholder_text("stun:NAME:3478");
    stun_.set_hexpand(true);
    card.append(*labelledRow(localized("settings.stun.server"), {}, stun_).row);
    ui::identify(stun_, "settings.stun.server", localized("settings.stun.server"));
    stunState_.set_name("settings.stun.state");
    stunState_.set_xalign(0);
    stunState_.set_wrap(true);
    stunState_.add_css_class("dim-label");
    card.append(stunState_);
    stunChange_.set_label(localized("settings.stun.change"));
    ui::identify(stunChange_, "settings.stun.change", localized("settings.stun.change"));
    ui::styleSecondary(stunChange_);
    card.append(buttonRow(stunChange_, nullptr));
    // `applySTUN` only returns its problem, so both ways of starting it pass the result to `show`,
    // which also clears an older message on success.
    stunChange_.signal_clicked().connect([this] { show(applySTUN()); });
    stun_.signal_activate().connect([this] { show(applySTUN()); });
    refresh();
}

// `refresh` rewrites the entries from the stored settings, so after a refusal the rows show the
// values still in use beside the reason. It leaves `problem_` alone, which is why the message is
// set here, with or without text.
void GatewaySettingsRows::show(const std::optional<std::string>& problem) {
    refresh();
    problem_.set_text(problem.value_or(""));
    problem_.set_visible(problem.has_value());
}

void GatewaySettingsRows::applyGateway() {
    // The button is insensitive during a read, but Enter in the address row still arrives here, so
    // the flag is needed as well.
    if (applying_) return;
    const std::string address = protocol::trimWhitespaceAndNewlines(address_.get_text().raw());
    const std::string file = protocol::trimWhitespaceAndNewlines(authority_.get_text().raw());
    // Shared by the direct path and the callback. Registration runs again only when the change was
    // accepted; `show` runs either way and removes the last message if there is no new one.
    auto apply = [this](const std::string& address, const std::optional<std::string>& pem) {
        auto problem = signaling::changePushGateway(*setup_->cloudPreferences(), *setup_->gateway(), address, pem,
                                                    authorityFolder_);
        if (!problem && registerAgain_) registerAgain_();
        show(problem);
    };
    // Without a file there is nothing to read, and without an address no authority is needed. Both
    // go straight on with no certificate text, so an authority typed beside an empty address is
    // not opened.
    if (file.empty() || address.empty()) return apply(address, std::nullopt);
    applying_ = true;
    change_.set_sensitive(false);
    // The address is copied now, so typing during the read does not alter what is applied. The
    // callback uses `this`, so `alive_` goes along to stand for the lifetime of these rows.
    signaling::readAuthorityFileOffMainThread(file, alive_, [this, address, apply](auto pem) {
        applying_ = false;
        change_.set_sensitive(true);
        // A read that failed changes no setting: its error goes to `show` and `changePushGateway`
        // is not called.
        pem ? apply(address, *pem) : show(pem.error());
    });
}

// Takes out the stored gateway, then registers again so that the registration follows the removal.
// The empty problem passed to `show` clears an earlier refusal.
void GatewaySettingsRows::removeGateway() {
    signaling::removePushGateway(*setup_->cloudPreferences(), *setup_->gateway(), authorityFolder_);
    if (registerAgain_) registerAgain_();
    show(std::nullopt);
}

std::optional<std::string> GatewaySettingsRows::applySTUN() {
    auto& defaults = *setup_->cloudPreferences();
    // A refused address returns here, before the model is touched, so the STUN server in use stays
    // as it was.
    if (auto problem =
            GatewayMappingSession::setSTUNServer(defaults, protocol::trimWhitespaceAndNewlines(stun_.get_text().raw())))
        return problem;
    // Read back from the preferences instead of taken from the entry, so the model gets the value
    // the settings now give. If that is empty, as after a removal, the model is also told not to
    // use STUN.
    const auto url = GatewayMappingSession::defaultSTUNURL(defaults);
    setup_->setSTUNAddress(url);
    setup_->setUsesSTUN(!url.empty());
    return std::nullopt;
}

void GatewaySettingsRows::refresh() {
    const auto settings = GatewaySettings::fromDefaults(*setup_->cloudPreferences());
    const std::string& current = settings.gateway(signaling::apnsEnvironment());
    address_.set_text(current);
    // Change reads the text in this row as a file name, so what is filled in here is what an
    // unedited row applies next time.
    authority_.set_text(settings.trustedAuthorities.value_or(""));
    state_.set_text(current.empty() ? localized("push.gateway.none")
                                    : localizedFormat("settings.gateway.in.use", {current}));
    // Remove stays available when only an authority is stored, so that it can be cleared without
    // an address.
    remove_.set_sensitive(!current.empty() || settings.trustedAuthorities.has_value());
    const auto url = GatewayMappingSession::defaultSTUNURL(*setup_->cloudPreferences());
    stun_.set_text(url);
    stunState_.set_text(url.empty() ? localized("settings.stun.none") : localizedFormat("settings.stun.in.use", {url}));
}

}  // namespace vexa::settings::views
