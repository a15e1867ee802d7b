#pragma once
// The labels of the data channels the engines open (gst_transport_page.h says what each carries).

namespace vexa::platform::webrtc {

inline constexpr const char* controlLabel = "vexa-control";
inline constexpr const char* terminalLabel = "terminal";
inline constexpr const char* fileLabel = "file";
inline constexpr const char* browserLabel = "browser";
// Screen video packets, binary, cut under the association's message size.
inline constexpr const char* videoLabel = "video";

}  // namespace vexa::platform::webrtc
