#pragma once
// The settings views' interfaces over the session: what the composer hands the panels it builds.
#include "settings/views/guest_terminal_consent.h"

namespace vexa::app::views {

// A guest connection's terminal consent over its terminal session's terminal sharing.
settings::views::GuestTerminalConsentSource guestTerminalConsent();

}  // namespace vexa::app::views
