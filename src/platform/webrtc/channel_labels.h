#pragma once
// The labels of the four data channels both engines open (gst_transport_page.h says what each carries).

namespace vexa::platform::webrtc {

inline constexpr const char* controlLabel = "vexa-control";
inline constexpr const char* terminalLabel = "terminal";
inline constexpr const char* fileLabel = "file";
inline constexpr const char* browserLabel = "browser";

}  // namespace vexa::platform::webrtc
