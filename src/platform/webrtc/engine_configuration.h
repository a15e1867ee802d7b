#pragma once
// What an engine is built with, whichever it is, and what its host reads of it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::platform::webrtc {

struct EngineConfiguration {
    // Addresses ICE gathers on; empty means every interface.
    std::vector<std::string> localAddresses;
    // A file batch is busy once the file channel has buffered more than this for `fileRoomWait`.
    std::uint64_t busyBytes = 1u << 20;
    // How long the host lets a batch wait for room before it is busy (engine_link.h): a full channel at
    // speed drains in a few milliseconds, and the bridge pauses before it asks again, so a batch answered
    // at once left the channel idle.
    std::chrono::milliseconds fileRoomWait{15};
    // A terminal frame is busy while the terminal channel buffers more than this.
    std::uint64_t congestedBytes = 8u << 20;
    // A description is handed out at the latest this long after gathering began.
    std::chrono::milliseconds gatheringLimit{5000};
};

}  // namespace vexa::platform::webrtc
