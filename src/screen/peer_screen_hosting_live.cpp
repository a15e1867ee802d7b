// This X session's displays, as the hosting of a paired screen sees them.
#include "platform/capture/display_changes.h"
#include "platform/displays/displays.h"
#include "screen/peer_screen_hosting.h"

namespace vexa::screen {

PeerScreenHosting::Displays liveHostedDisplays() {
    PeerScreenHosting::Displays displays;
    displays.onlineDisplay = [](const std::string& uuid) { return platform::displays::onlineDisplayID(uuid); };
    displays.watch = [](std::function<void()> changed) -> std::shared_ptr<void> {
        return platform::capture::DisplayChanges::watch(std::move(changed));
    };
    return displays;
}

}  // namespace vexa::screen
