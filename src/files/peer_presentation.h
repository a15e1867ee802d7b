#pragma once
// Presentations that peers ask this Mac to show (a page), and the presenter that opens a window for
// each; the presenter records what it was asked to show and opens no window.
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"

namespace vexa::session {
class SessionModel;
}

namespace vexa::files {

// Posted with the request as its object and a std::shared_ptr<PeerPresentationRequest> as user info.
inline constexpr const char* kPeerPresentationRequested = "VEXAPeerPresentationRequested";

struct PeerPresentation {
    enum class Kind { browser };
    Kind kind = Kind::browser;
    std::string url;
};

class PeerPresentationRequest {
public:
    Uuid id = Uuid::random();
    PeerPresentation content;
    std::weak_ptr<session::SessionModel> model;
    std::optional<Date> connection;
    bool reportsResult = false;
    bool claimed = false;
    Published<bool> cancelled{false};

    // Not cancelled and its connection still current; the content itself is not checked here.
    bool isAvailable() const;
};

void postPeerPresentationRequest(const std::shared_ptr<PeerPresentationRequest>& request);

class MacPeerPresenter {
public:
    MacPeerPresenter() = default;
    // Claims an available request; the window for it comes later.
    void show(PeerPresentationRequest& request);
    int shownCount() const { return shown_; }

private:
    int shown_ = 0;
};

}  // namespace vexa::files
