#pragma once
// The engine's "connectionStatistics" text: the selected candidate pair, read from the ICE agent
// (webrtcbin keeps no ICE statistics for a connection without media), the peer's report of its own
// pair, the transport states, both fingerprints, the round-trip time and the data-channel byte counts
// the engine keeps itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gst/gst.h>

#include "platform/webrtc/control_message.h"

namespace vexa::platform::webrtc {

struct SelectedPair {
    std::optional<Candidate> local, remote;
    std::optional<std::string> iceRole;  // "controlling" or "controlled"
};
// Nothing before the transport exists.
SelectedPair selectedPair(GstElement* webrtc);

struct TransportStates {
    std::optional<std::string> connectionState, iceState, sctpState, dtlsState, dtlsRole;
};
TransportStates transportStates(GstElement* webrtc);

struct Statistics {
    SelectedPair pair;
    TransportStates states;
    std::optional<Candidate> peerSelectedLocal, peerObservedLocal;
    std::optional<std::vector<std::string>> remoteLANAddresses;
    std::string localSDP, remoteSDP;
    std::optional<double> roundTripSeconds;
    std::uint64_t sentBytes = 0, receivedBytes = 0;
    double nowMilliseconds = 0;
};

// A JSON object. The remote description is the peer's text: invalid UTF-8 in it becomes U+FFFD.
std::string statisticsText(const Statistics& statistics);

// The rest of the first line of `sdp` that starts with `prefix`.
std::optional<std::string> sdpAttribute(std::string_view sdp, std::string_view prefix);

}  // namespace vexa::platform::webrtc
