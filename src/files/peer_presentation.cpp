#include "files/peer_presentation.h"

#include "base/notification_center.h"
#include "session/session_model.h"

namespace vexa::files {

bool PeerPresentationRequest::isAvailable() const {
    if (cancelled.get()) return false;
    auto m = model.lock();
    return m && m->connectedAt() == connection;
}

void postPeerPresentationRequest(const std::shared_ptr<PeerPresentationRequest>& request) {
    NotificationCenter::defaultCenter().post(kPeerPresentationRequested, request.get(), request);
}

void MacPeerPresenter::show(PeerPresentationRequest& request) {
    if (!request.isAvailable()) return;
    request.claimed = true;
    ++shown_;
}

}  // namespace vexa::files
