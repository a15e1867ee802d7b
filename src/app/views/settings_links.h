#pragma once
// The settings views' interfaces over the session: what the composer hands the panels it builds.
#include <memory>
#include <string>

#include "settings/views/browser_permission_control.h"
#include "settings/views/guest_terminal_consent.h"

namespace vexa::session {
class DeviceTrust;
}

namespace vexa::app::views {

// A device's browser access in the trust's people records, followed through every permission change
// announced on the trust's centre.
settings::views::MacBrowserPermissionControl::Level browserPermissionLevel(std::shared_ptr<session::DeviceTrust> trust,
                                                                           std::string peer);

// A guest connection's terminal consent over its terminal session's terminal sharing.
settings::views::GuestTerminalConsentSource guestTerminalConsent();

}  // namespace vexa::app::views
