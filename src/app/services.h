#pragma once
// The long-lived services one application run reads: its settings store and what is kept beside it.
// The entry point makes the application's own; tests make others, so that two applications with
// different services can run in one process.
#include <memory>
#include <optional>

#include "agent/command_approval.h"
#include "agent/mcp_service.h"
#include "app/display_awake.h"
#include "base/clock.h"
#include "base/user_defaults.h"
#include "browser/distributed_authorities.h"
#include "browser/preferences.h"
#include "lan/lan_connection_monitor.h"
#include "pairing/peer_data_hooks.h"
#include "platform/power/display_inhibitor.h"
#include "platform/webview/content_rule_store.h"
#include "screen/microphone/microphone_host.h"
#include "signaling/post.h"
#include "terminal/terminal_appearance.h"
#include "workspace/trusted_terminals.h"

namespace vexa::app {

struct Services {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<Clock> clock;
    // The allowed-network monitor, sampling with the rules of `defaults`.
    std::shared_ptr<lan::LANConnectionMonitor> lanMonitor;
    // The push gateway as `defaults` name it when the services were made; the pairing sheets may set another.
    std::shared_ptr<signaling::PushGateway> gateway;
    std::shared_ptr<platform::power::DisplayInhibitor> displayInhibitor;
    std::shared_ptr<workspace::TrustedTerminals> trustedTerminals;
    std::shared_ptr<browser::MacBrowserAuthorities> browserAuthorities;
    std::shared_ptr<agent::MCPSettings> agentSettings;
    // Where agents' commands ask the person at this computer; its window comes once the application has one.
    std::shared_ptr<agent::CommandApprovalPanel> commandApprovals;
    // The remote browser's user agent on `defaults`: every web tab of the run follows it.
    std::shared_ptr<browser::BrowserPreferences> browserPreferences;
    // Where the web tabs of the run compile their content rules: the default folder, emptied on first use.
    std::shared_ptr<platform::webview::DeferredContentRuleStore> contentRules;
    // What the identities of the run do to a forgotten or renewed peer's browser data.
    pairing::PeerDataHooks peerData;
    // The terminal profile on `defaults`: what every terminal of the run shows and the settings edit.
    std::shared_ptr<terminal::TerminalProfileStore> terminalProfiles;
    // The run's one forwarded-microphone supervisor, as there is one virtual microphone.
    std::shared_ptr<screen::ScreenMicrophoneHostSlot> microphoneHost;
    // Closed-lid leases on the lid power daemon; none: closed-lid keep-awake is off for this run.
    std::optional<MacDisplayAwakeController::LeaseFactory> lidLeases;

    // Services on `defaults` with this computer's networks and the user's buses, and no lid daemon: what
    // a store other than the application's own gets (tests, previews).
    static Services make(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<Clock> clock = Clock::system());
    // The application's own: as `make`, with the lid daemon unless $VEXA_UNIT_TEST_HOST is "1".
    static Services application(std::shared_ptr<UserDefaults> defaults);
};

}  // namespace vexa::app
