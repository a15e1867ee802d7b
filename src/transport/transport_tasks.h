#pragma once
// The coroutines of the transport, free of `this`: each holds the transport weakly across suspensions.
// Used only by transport.cpp and transport_channels.cpp.

#include "transport/transport.h"

namespace vexa::transport {

struct Transport::Tasks {
    using Weak = std::weak_ptr<Transport>;

    // transport.cpp
    static Task<void> acceptAnswer(Weak weak, std::string answer);
    static Task<std::string> createSessionDescription(Weak weak, std::int64_t generation,
                                                      platform::webrtc::requests::Describe request);

    // transport_channels.cpp
    static Task<bool> sendTerminal(Task<calls::Answer> call);
    static Task<bool> reopenTerminalChannel(Task<calls::Answer> call);
    static Task<void> closeTerminalChannelIfCurrent(Weak weak, std::int64_t generation);
    static Task<ConnectionStatistics> connectionStatistics(Weak weak, std::optional<ConnectionStatistics> previous,
                                                           bool detailed);
    static Task<void> answerLANAddressRequest(Weak weak, std::string requestID, std::int64_t generation);
    static Task<void> shareCurrentDisplayName(Weak weak, std::int64_t generation);
};

}  // namespace vexa::transport
