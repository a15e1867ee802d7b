#include "app/links/session_links.h"

#include "session/session_model.h"

namespace vexa::app::links {

session::OwnDevice& ownDevice(session::SessionModel& model) { return model; }

std::shared_ptr<session::OwnDevice> ownDevice(const std::shared_ptr<session::SessionModel>& model) { return model; }

session::LinkStatus& linkStatus(session::SessionModel& model) { return model; }

}  // namespace vexa::app::links
