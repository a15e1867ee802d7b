#pragma once
// The labels of the data channels the engines open (gst_engine.h says what each carries).

#include <string_view>

namespace vexa::platform::webrtc {

inline constexpr const char* controlLabel = "vexa-control";
inline constexpr const char* terminalLabel = "terminal";
inline constexpr const char* fileLabel = "file";
inline constexpr const char* browserLabel = "browser";
// Screen video packets, binary, cut under the association's message size.
inline constexpr const char* videoLabel = "video";
// Screen audio, microphone and cursor: unordered, never retransmitted; a late packet is worth nothing.
inline constexpr const char* mediaLabel = "media";
// The screen session's handshakes, clipboard, control grant and remote input: ordered, reliable.
inline constexpr const char* guestLabel = "guest";

// Every channel the offerer opens; a channel of any other label is closed at once.
inline constexpr const char* channelLabels[] = {controlLabel, terminalLabel, fileLabel, browserLabel,
                                                videoLabel,   mediaLabel,    guestLabel};
inline bool isChannelLabel(std::string_view label) {
    for (const char* known : channelLabels)
        if (label == known) return true;
    return false;
}
inline bool isUnorderedLabel(std::string_view label) { return label == mediaLabel; }

}  // namespace vexa::platform::webrtc
