#include "app/links/session_links.h"

#include "screen/peer_screen_hosting.h"
#include "screen/peer_screen_viewer.h"
#include "session/session_model.h"

namespace vexa::app::links {

session::OwnDevice& ownDevice(session::SessionModel& model) { return model; }

std::shared_ptr<session::OwnDevice> ownDevice(const std::shared_ptr<session::SessionModel>& model) { return model; }

session::LinkStatus& linkStatus(session::SessionModel& model) { return model; }

std::shared_ptr<session::LinkStatus> linkStatus(const std::shared_ptr<session::SessionModel>& model) { return model; }

namespace {

template <class Feature>
std::shared_ptr<Feature> featureOn(const session::LinkStatus& session) {
    const auto* model = dynamic_cast<const session::SessionModel*>(&session);
    return model ? model->feature<Feature>() : nullptr;
}

}  // namespace

std::shared_ptr<screen::PeerScreenHosting> screenHosting(const session::LinkStatus& session) {
    return featureOn<screen::PeerScreenHosting>(session);
}

std::shared_ptr<screen::PeerScreenViewer> screenViewer(const session::LinkStatus& session) {
    return featureOn<screen::PeerScreenViewer>(session);
}

}  // namespace vexa::app::links
