#pragma once
// The connection status of a lab session as the viewer shows it: the route chip, the direct-route
// diagram and both addresses, printed as "status <what>=<text>" lines; with VEXA_LAB_DISPLAY set, the
// details page in both looks as PNGs in VEXA_LAB_ARTIFACTS.
#include "session/session_model.h"

namespace vexa::e2e {

// 0 once a sample on the local network was shown; non-zero otherwise.
int reportLabStatus(session::SessionModel& model);

}  // namespace vexa::e2e
