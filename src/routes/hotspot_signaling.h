#pragma once
// Advertises this Mac's direct route (same network and Wi-Fi hotspot) and answers direct offers.
// The advertiser keeps its state and handlers but publishes nothing on the network (no Avahi service
// is registered), so no direct offer reaches it from another device.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/signal.h"
#include "base/task.h"

namespace vexa::session {
class SessionModel;
}

namespace vexa::routes {

namespace HotspotSignaling {

class Advertiser {
public:
    using HotspotSwitch = std::function<bool()>;
    // A concurrent incoming session for a direct signal, or none.
    using SessionLookup = std::function<std::shared_ptr<session::SessionModel>(const std::string& signal)>;
    // Answers a direct offer (or fails).
    using OfferHandler = std::function<Task<std::string>(std::string offer)>;

    Advertiser() = default;

    // A different fingerprint stops the running advertisement first; the same one only takes the
    // new handlers.
    void start(std::string fingerprint, HotspotSwitch hotspotEnabled, SessionLookup lookup, OfferHandler handler);
    // Safe when not running.
    void stop();

    bool isRunning() const { return fingerprint_.has_value(); }
    const std::optional<std::string>& fingerprint() const { return fingerprint_; }
    // The fingerprint advertised now, none while stopped.
    Published<std::optional<std::string>> advertised;

private:
    std::optional<std::string> fingerprint_;
    HotspotSwitch hotspotEnabled_;
    SessionLookup lookup_;
    OfferHandler handler_;
};

}  // namespace HotspotSignaling

}  // namespace vexa::routes
