#pragma once
// A session model as the faces its readers take, for code that is handed the model but does not see
// its definition.
#include <memory>

#include "session/link_status.h"
#include "session/own_device.h"

namespace vexa::screen {
class PeerScreenHosting;
class PeerScreenViewer;
}  // namespace vexa::screen

namespace vexa::session {
class SessionModel;
}

namespace vexa::app::links {

// The model itself through its face, held by the model's owners; none for none.
session::OwnDevice& ownDevice(session::SessionModel& model);
std::shared_ptr<session::OwnDevice> ownDevice(const std::shared_ptr<session::SessionModel>& model);
session::LinkStatus& linkStatus(session::SessionModel& model);
std::shared_ptr<session::LinkStatus> linkStatus(const std::shared_ptr<session::SessionModel>& model);

// The screen features riding on a session: the host's side and the viewer's; none when the session
// carries none (or is not a session model, as a test's status may be).
std::shared_ptr<screen::PeerScreenHosting> screenHosting(const session::LinkStatus& session);
std::shared_ptr<screen::PeerScreenViewer> screenViewer(const session::LinkStatus& session);

}  // namespace vexa::app::links
