#include "routes/hotspot_signaling.h"

namespace vexa::routes::HotspotSignaling {

void Advertiser::start(std::string fingerprint, HotspotSwitch hotspotEnabled, SessionLookup lookup,
                       OfferHandler handler) {
    if (fingerprint_ && *fingerprint_ != fingerprint) stop();
    hotspotEnabled_ = std::move(hotspotEnabled);
    lookup_ = std::move(lookup);
    handler_ = std::move(handler);
    if (fingerprint_) return;
    fingerprint_ = std::move(fingerprint);
    advertised.set(fingerprint_);
}

void Advertiser::stop() {
    hotspotEnabled_ = nullptr;
    lookup_ = nullptr;
    handler_ = nullptr;
    if (!fingerprint_) return;
    fingerprint_.reset();
    advertised.set(std::nullopt);
}

}  // namespace vexa::routes::HotspotSignaling
