#pragma once
// The presenter of the requests peers ask this computer to show: it claims each request that can be
// shown and hands it to the windows that show it (installed by the views; without them nothing is
// claimed, and the peer hears "unavailable").
#include <functional>
#include <memory>

#include "files/session/presentation_request.h"

namespace vexa::files {

class MacPeerPresenter {
public:
    using Open = std::function<void(std::shared_ptr<PeerPresentationRequest>)>;
    MacPeerPresenter() = default;
    void setOpen(Open open) { open_ = std::move(open); }
    // Claims an available request and opens its window.
    void show(const std::shared_ptr<PeerPresentationRequest>& request);
    int shownCount() const { return shown_; }

private:
    Open open_;
    int shown_ = 0;
};

}  // namespace vexa::files
