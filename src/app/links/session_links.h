#pragma once
// A session model as the faces its readers take, for code that is handed the model but does not see
// its definition.
#include <memory>

#include "session/link_status.h"
#include "session/own_device.h"

namespace vexa::session {
class SessionModel;
}

namespace vexa::app::links {

// The model itself through its face, held by the model's owners; none for none.
session::OwnDevice& ownDevice(session::SessionModel& model);
std::shared_ptr<session::OwnDevice> ownDevice(const std::shared_ptr<session::SessionModel>& model);
session::LinkStatus& linkStatus(session::SessionModel& model);

}  // namespace vexa::app::links
