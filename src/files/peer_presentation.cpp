/*
 * Marks a request claimed and counts it before the callback runs, so the callback sees both.
 */
#include "files/peer_presentation.h"

namespace vexa::files {

void MacPeerPresenter::show(const std::shared_ptr<PeerPresentationRequest>& request) {
    if (!request || !open_ || !request->isAvailable()) return;
    request->claimed = true;
    ++shown_;
    open_(request);
}

}  // namespace vexa::files
