#pragma once
// What the peer's engine says beside the terminal, file and browser frames, decoded once into types:
// the screen session's messages on the "guest" and "media" channels, and the control channel's
// messages that the transport hears (the key exchange, the peer's name, its address request and the
// screen video requests).
//
// A guest or media message is a JSON object {"event": <name>, "value": <text>, <fields>}. The peer
// writes these texts, so decoding is strict: a known message on its own channel, each field of its type
// and in its bounds, nothing else. Texts the receiver reads further ("1"/"0" flags, a cursor position,
// an input envelope) stay as the peer wrote them, within their bounds: their meaning is the receiver's.
//
// The names and fields of each message are written once, here; the transport page's event bodies are
// made from the typed message (`eventOf`).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/webrtc/control_message.h"

namespace vexa::platform::webrtc {

namespace peer {

// Bounds of what the guest and media channels carry.
constexpr std::size_t maximumAudioPacket = 1276, maximumAudioText = 1704;  // base64 of 1,276 bytes
constexpr std::size_t microphonePacket = 640, microphoneText = 856;        // base64 of 640 bytes
constexpr std::size_t maximumInputFrame = 1024, maximumInputEnvelope = 3072;
constexpr std::size_t maximumClipboardFrame = 60 * 1024;  // under the smallest message size peers take

// --- the unordered "media" channel
struct ScreenAudioPacket {
    std::string packet;  // base64
    std::int64_t revision = 0;
    std::uint32_t sequence = 0;
    bool operator==(const ScreenAudioPacket&) const = default;
};
struct ScreenMicrophonePacket {
    std::string packet;  // base64
    std::int64_t revision = 0;
    std::optional<std::uint32_t> sequence;
    bool operator==(const ScreenMicrophonePacket&) const = default;
};
struct CursorPosition {
    std::string position;  // "hidden" or "x,y", at most 11 bytes
    bool operator==(const CursorPosition&) const = default;
};

// --- the ordered "guest" channel
struct ScreenAudioRequested {
    std::string enabled;  // "1" or "0"
    std::int64_t revision = 0;
    bool operator==(const ScreenAudioRequested&) const = default;
};
struct ScreenAudioUnavailable {
    std::string revision;  // decimal
    bool operator==(const ScreenAudioUnavailable&) const = default;
};
struct ScreenMicrophoneRequest {
    std::string enabled;  // "1" or "0"
    std::int64_t revision = 0;
    bool operator==(const ScreenMicrophoneRequest&) const = default;
};
struct ScreenMicrophoneAccepted {
    std::int64_t revision = 0;
    bool operator==(const ScreenMicrophoneAccepted&) const = default;
};
struct ScreenMicrophoneUnavailable {
    std::string reason;  // empty when unknown
    std::int64_t revision = 0;
    bool operator==(const ScreenMicrophoneUnavailable&) const = default;
};
struct CursorModeRequested {
    std::string mode;  // "embedded" or "local"
    bool operator==(const CursorModeRequested&) const = default;
};
struct DisplayAsleep {
    std::string asleep;  // "1" or "0"
    bool operator==(const DisplayAsleep&) const = default;
};
struct ScreenAvailable {
    std::string available;  // "1" or "0"
    bool operator==(const ScreenAvailable&) const = default;
};
struct ManualPeerConfirmed {
    bool operator==(const ManualPeerConfirmed&) const = default;
};
struct ClipboardOpened {
    std::string grant;
    std::int64_t revision = 0;
    bool operator==(const ClipboardOpened&) const = default;
};
struct ClipboardClosed {
    std::string grant;
    std::int64_t revision = 0;
    bool operator==(const ClipboardClosed&) const = default;
};
struct ClipboardFrame {
    std::string frame;
    std::string grant;
    std::int64_t revision = 0;
    bool operator==(const ClipboardFrame&) const = default;
};
struct ControlGrant {
    std::string grant;  // empty: none
    bool clipboard = false;
    bool definitionInput = false;
    bool directTrackpad = false;
    bool threeFingerTrackpad = false;
    bool operator==(const ControlGrant&) const = default;
};
struct InputInterrupted {
    std::string grant;
    bool operator==(const InputInterrupted&) const = default;
};
struct Input {
    std::string envelope;  // {"grant","input"} as JSON text
    bool operator==(const Input&) const = default;
};

}  // namespace peer

using PeerMessage =
    std::variant<peer::ScreenAudioPacket, peer::ScreenMicrophonePacket, peer::CursorPosition,
                 peer::ScreenAudioRequested, peer::ScreenAudioUnavailable, peer::ScreenMicrophoneRequest,
                 peer::ScreenMicrophoneAccepted, peer::ScreenMicrophoneUnavailable, peer::CursorModeRequested,
                 peer::DisplayAsleep, peer::ScreenAvailable, peer::ManualPeerConfirmed, peer::ClipboardOpened,
                 peer::ClipboardClosed, peer::ClipboardFrame, peer::ControlGrant, peer::InputInterrupted,
                 peer::Input,
                 // From the control channel.
                 control::Exchange, control::DisplayName, control::LANRequest, control::Media>;

// A field of a message as the transport page's event bodies carry it.
using PeerField = std::variant<std::string, std::int64_t, bool, double>;
using PeerFields = std::map<std::string, PeerField>;

namespace peer {

// The channel a message rides.
const char* labelOf(const PeerMessage& message);
// A message that arrived on the guest or media channel `label`; nothing when it fails a check.
std::optional<PeerMessage> decode(std::string_view label, std::string_view text);
// The message's text on its channel.
std::string encode(const PeerMessage& message);
// The transport page's event a message is raised as: its name and fields.
std::pair<std::string, PeerFields> eventOf(PeerMessage message);
// A "1" or "0" flag as the peer wrote it; none for any other text.
std::optional<bool> flagOf(std::string_view text);
// The whole text as a decimal integer from `minimum` to `maximum`; none for any other text.
std::optional<std::int64_t> decimalOf(std::string_view text, std::int64_t minimum, std::int64_t maximum);

// A message of a screen session (the viewer's microphone, the clipboard), which names the session its
// connection carries.
bool isScreenScoped(const PeerMessage& message);
// A registered screen's UUID text in upper case, as the messages carry it; none for anything else.
std::optional<std::string> screenText(std::string_view text);

// What a control channel's screen video request asks, in the order of control::mediaKinds.
enum class MediaKind {
    keyframeRequested,
    viewerPaused,
    reset,
    codecRequested,
    qualityRequested,
    viewportRequested,
    registeredScreenRequested,
    registeredScreenGrant,
    registeredScreenClosed,
};
// None for a kind the control channel does not know.
std::optional<MediaKind> kindOf(const control::Media& media);
// The request of that kind with its value.
control::Media media(MediaKind kind, std::string value = {});

}  // namespace peer
}  // namespace vexa::platform::webrtc
