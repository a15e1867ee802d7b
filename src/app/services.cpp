/*
 * Builds the set of long-lived objects one application run shares. Those that keep settings all
 * receive the same defaults pointer, so they read and write one store, and those that need time
 * share one clock. The application's own set is the general one with lid leases added.
 */
#include "app/services.h"

#include "browser/website_data.h"

namespace vexa::app {

// Leaves lidLeases empty, which is how a run goes without the lid daemon.
Services Services::make(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<Clock> clock) {
    Services services;
    services.lanMonitor = lan::LANConnectionMonitor::system(defaults, clock);
    services.gateway = std::make_shared<signaling::PushGateway>(signaling::GatewaySettings::fromDefaults(*defaults));
    services.displayInhibitor = std::make_shared<platform::power::DisplayInhibitor>();
    services.trustedTerminals = std::make_shared<workspace::TrustedTerminals>();
    services.browserAuthorities = std::make_shared<browser::MacBrowserAuthorities>(defaults);
    services.agentSettings = std::make_shared<agent::MCPSettings>(defaults, clock);
    services.terminalProfiles = std::make_shared<terminal::TerminalProfileStore>(defaults);
    services.commandApprovals = std::make_shared<agent::CommandApprovalPanel>(clock);
    services.browserPreferences = std::make_shared<browser::BrowserPreferences>(defaults);
    services.contentRules = std::make_shared<platform::webview::DeferredContentRuleStore>(
        platform::webview::ContentRuleStore::defaultFolder());
    services.peerData = browser::BrowserWebsiteData::peerDataHooks();
    services.microphoneHost = std::make_shared<screen::ScreenMicrophoneHostSlot>();
    // Moved last: the members above still need both pointers, and a moved-from shared_ptr is null.
    services.defaults = std::move(defaults);
    services.clock = std::move(clock);
    return services;
}

Services Services::application(std::shared_ptr<UserDefaults> defaults) {
    Services services = make(std::move(defaults));
    // Reads the store from the services, since the parameter was moved into make.
    services.lidLeases = MacDisplayAwakeController::defaultLeaseFactory(services.defaults);
    return services;
}

}  // namespace vexa::app
