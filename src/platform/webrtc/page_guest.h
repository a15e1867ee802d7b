#pragma once
// The screen session beside the picture, on both engines' pages: screen audio and the viewer's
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

#include "platform/webrtc/page_call.h"
#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

class ConnectionCore;

namespace guest {

using Method = void (*)(ConnectionCore&, PageCall&);
// The page method of that name this file carries; nullptr for any other.
Method method(std::string_view name);

// The byte forms of "sendScreenAudioPacket" and "sendScreenMicrophonePacket": the same checks, answers
// and messages, from the packet's bytes.
void sendScreenAudio(ConnectionCore& c, PageCall& call, const AudioPacket& audio);
void sendScreenMicrophone(ConnectionCore& c, PageCall& call, const MicrophonePacket& microphone);

// The typed calls of this file: the same checks, answers and messages as the named calls they stand for.
void apply(ConnectionCore& c, PageCall& call, const requests::RequestAudio& request);
void apply(ConnectionCore& c, PageCall& call, const requests::ReportAudioUnavailable& request);
void apply(ConnectionCore& c, PageCall& call, const requests::RequestMicrophone& request);
void apply(ConnectionCore& c, PageCall& call, const requests::AcceptMicrophone& request);
void apply(ConnectionCore& c, PageCall& call, const requests::OpenClipboard& request);
void apply(ConnectionCore& c, PageCall& call, const requests::CloseClipboard& request);
void apply(ConnectionCore& c, PageCall& call, const requests::SendClipboardFrame& request);
void apply(ConnectionCore& c, PageCall& call, const requests::SetControlGrant& request);
void apply(ConnectionCore& c, PageCall& call, const requests::CloseControl& request);
void apply(ConnectionCore& c, PageCall& call, const requests::CancelInput& request);
void apply(ConnectionCore& c, PageCall& call, const requests::SendInput& request);
void apply(ConnectionCore& c, PageCall& call, const requests::SetScreenAvailable& request);
void apply(ConnectionCore& c, PageCall& call, const requests::SetDisplayAsleep& request);
void apply(ConnectionCore& c, PageCall& call, const requests::ConfirmManualPeer& request);
void apply(ConnectionCore& c, PageCall& call, const requests::SendCursorPosition& request);
void apply(ConnectionCore& c, PageCall& call, const requests::RequestCursorMode& request);

}  // namespace guest
}  // namespace vexa::platform::webrtc
