#pragma once
// The screen session beside the picture, on both engines' connections: screen audio and the viewer's
// microphone, the cursor, display sleep and screen availability, the clipboard, the control grant and
// remote input.
//
// Audio and microphone packets and the cursor ride the unordered "media" channel, which never
// retransmits (a late packet is worth nothing); everything else rides the ordered "guest" channel.
// The messages themselves and their decoding are peer_message.h's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/webrtc/connection_requests.h"

namespace vexa::platform::webrtc {

class ConnectionCore;

namespace guest {

// Screen audio and microphone packets from their bytes.
void sendScreenAudio(ConnectionCore& c, const RequestCall& call, const AudioPacket& audio);
void sendScreenMicrophone(ConnectionCore& c, const RequestCall& call, const MicrophonePacket& microphone);

// The requests of this file, with their checks.
void apply(ConnectionCore& c, const RequestCall& call, const requests::RequestAudio& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::ReportAudioUnavailable& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::RequestMicrophone& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::AcceptMicrophone& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::OpenClipboard& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::CloseClipboard& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::SendClipboardFrame& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::SetControlGrant& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::CloseControl& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::CancelInput& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::SendInput& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::SetScreenAvailable& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::SetDisplayAsleep& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::ConfirmManualPeer& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::SendCursorPosition& request);
void apply(ConnectionCore& c, const RequestCall& call, const requests::RequestCursorMode& request);

}  // namespace guest
}  // namespace vexa::platform::webrtc
