#pragma once
// The page's events of a paired peer's registered screen, checked before anyone hears them:
//   "registeredScreenRequested"  value "<screen id>/<grant>/<quality>" (host: a viewer's request)
//   "registeredScreenGrant"      value "<grant>", or empty when the host withdrew it (viewer)
//   "registeredScreenClosed"     value "<screen id>" (either side)
// Ids are UUID texts and the quality a `ScreenVideoPreference` wire value. An event of an older
// connection, or a request or close whose value fails its form, is dropped; a grant that is no UUID
// withdraws it.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "platform/webrtc/transport_page.h"
#include "protocol/screen_video_preference.h"
#include "transport/channel_context.h"

namespace vexa::transport {

struct RegisteredScreenEvent {
    enum class Kind { requested, grant, closed, dropped };
    Kind kind = Kind::dropped;
    std::optional<Uuid> id;     // requested, closed
    std::optional<Uuid> grant;  // requested; grant (none: withdrawn)
    protocol::ScreenVideoPreference preference;

    bool operator==(const RegisteredScreenEvent&) const = default;
};

// None for a body that is none of these events; `dropped` for one that fails a check.
std::optional<RegisteredScreenEvent> decodeRegisteredScreenEvent(const platform::webrtc::PageBody& body,
                                                                 std::int64_t generation);

// Tells the context's registered-screen observers, after `voidVideo` when the event ends the screen's video;
// false when the body is none of these events.
bool tellRegisteredScreenEvent(ChannelContext& context, const platform::webrtc::PageBody& body,
                               const std::function<void()>& voidVideo);

}  // namespace vexa::transport
