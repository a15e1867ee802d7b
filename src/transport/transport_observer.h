#pragma once
// What the owner of a transport hears of its connection. The transport calls its observer on the main
// thread, inside the handling of the page's event, and holds it weakly: an observer that is gone hears
// nothing. Every method does nothing unless overridden.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "protocol/guest_input_frame.h"
#include "protocol/guest_video_packet.h"
#include "protocol/peer_frames.h"
#include "protocol/screen_video_preference.h"
#include "transport/terminal_frame_link.h"

namespace vexa::transport {

struct TransportEvent {
    enum class Kind { connected, message, terminal, failed, connecting, disconnected, terminalReady, terminalClosed };
    Kind kind;
    std::string text;                       // connected: route; message; failed: localized text
    std::optional<TerminalFrame> terminal;  // terminal
};

// One opening of the clipboard channel: the control grant it belongs to and its revision.
struct ClipboardChannel {
    Uuid grant;
    std::int64_t revision = 0;
    bool operator==(const ClipboardChannel&) const = default;
};

// What the peer's clipboard channel did: `frame` carries one clipboard frame as the peer sent it.
struct ClipboardEvent {
    enum class Kind { frame, opened, closed };
    Kind kind;
    std::string frame;
};

class TransportObserver {
public:
    virtual ~TransportObserver() = default;

    // The connection's state, its messages and the terminal channel.
    virtual void transportEvent(const TransportEvent&) {}
    virtual void fileChannelReady() {}
    virtual void fileChannelClosed() {}
    // A frame that passed the file channel's size limit and is one wire case.
    virtual void fileFrameReceived(const protocol::FileFrameEnvelope&) {}
    virtual void browserChannelReady() {}
    virtual void browserChannelClosed() {}
    virtual void browserFrameReceived(const protocol::BrowserFrameEnvelope&) {}
    // The peer's device name, already cleaned (never empty).
    virtual void peerDisplayNameReceived(const std::string&) {}

    // Screen video requests from the peer (transport_video.cpp), each already checked.
    virtual void guestVideoKeyframeRequested() {}
    virtual void guestVideoCodecRequested(protocol::GuestVideoCodec) {}
    virtual void guestVideoViewerPaused(bool) {}
    virtual void guestVideoQualityRequested(const protocol::ScreenVideoPreference&) {}
    virtual void guestVideoViewportRequested(const protocol::ScreenVideoViewport&) {}
    virtual void guestVideoReset() {}

    // Screen audio and microphone (transport_media.cpp), each of the current revision.
    virtual void screenAudioRequested(bool) {}
    virtual void screenAudioPacket(std::uint32_t /*sequence*/, const std::vector<std::uint8_t>&) {}
    virtual void screenAudioUnavailable() {}
    virtual void screenMicrophoneRequest(bool) {}
    virtual void screenMicrophoneAccepted() {}
    virtual void screenMicrophoneUnavailable() {}
    virtual void screenMicrophonePacket(std::uint32_t /*sequence*/, const std::vector<std::uint8_t>&) {}

    // Clipboard, control and remote input (transport_control.cpp), each already checked.
    virtual void clipboard(const ClipboardChannel&, const ClipboardEvent&) {}
    virtual void guestControlAvailable(bool) {}
    // The host's grant, or none when it withdrew control.
    virtual void guestControlGrant(const std::optional<Uuid>&) {}
    virtual void guestInputInterrupted(const Uuid& /*grant*/) {}
    // Host: one valid frame and the grant its envelope names.
    virtual void guestInput(const Uuid& /*grant*/, const protocol::GuestInputFrame&) {}
};

}  // namespace vexa::transport
