#pragma once
// Who hears each feature channel of a connection. A feature registers the observers of the channels it
// owns; the connection's own events (state, messages, peer name) go to its one `TransportObserver`
// instead. Observers are held weakly and hear, on the main thread and inside the
// handling of the page's event, each event of their channel in the order they registered. Every method
// does nothing unless overridden.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "protocol/guest_input_frame.h"
#include "protocol/guest_video_packet.h"
#include "protocol/peer_frames.h"
#include "protocol/screen_video_preference.h"
#include "transport/terminal_frame_link.h"
#include "transport/transport_observer.h"

namespace vexa::transport {

// The "terminal" channel: its opening and closing, and each frame the terminal rules take. A text they
// refuse closes the channel: its observers hear it closed.
class TerminalChannelObserver {
public:
    virtual ~TerminalChannelObserver() = default;
    virtual void terminalChannelOpened() {}
    virtual void terminalChannelClosed() {}
    virtual void terminalFrameReceived(const TerminalFrame&) {}
};

// The "file" channel.
class FileChannelObserver {
public:
    virtual ~FileChannelObserver() = default;
    virtual void fileChannelReady() {}
    virtual void fileChannelClosed() {}
    // A frame's text that passed the file channel's size limit. A feature that reads its frames off the
    // main thread takes it here; by default it is read here and told to `fileFrameReceived` when it is
    // one wire case.
    virtual void fileFrameTextReceived(std::string_view text) {
        if (const auto frame = protocol::FileFrameEnvelope::decode(text)) fileFrameReceived(*frame);
    }
    virtual void fileFrameReceived(const protocol::FileFrameEnvelope&) {}
};

// The "browser" channel.
class BrowserChannelObserver {
public:
    virtual ~BrowserChannelObserver() = default;
    virtual void browserChannelReady() {}
    virtual void browserChannelClosed() {}
    // As the file channel's: the text within the size limit, by default read here.
    virtual void browserFrameTextReceived(std::string_view text) {
        if (const auto frame = protocol::BrowserFrameEnvelope::decode(text)) browserFrameReceived(*frame);
    }
    virtual void browserFrameReceived(const protocol::BrowserFrameEnvelope&) {}
};

// Screen video requests from the peer, each already checked.
class ScreenVideoObserver {
public:
    virtual ~ScreenVideoObserver() = default;
    virtual void guestVideoKeyframeRequested() {}
    virtual void guestVideoCodecRequested(protocol::GuestVideoCodec) {}
    virtual void guestVideoViewerPaused(bool) {}
    virtual void guestVideoQualityRequested(const protocol::ScreenVideoPreference&) {}
    virtual void guestVideoViewportRequested(const protocol::ScreenVideoViewport&) {}
    virtual void guestVideoReset() {}
};

// Screen audio and microphone, each of the current revision.
class ScreenMediaObserver {
public:
    virtual ~ScreenMediaObserver() = default;
    virtual void screenAudioRequested(bool) {}
    virtual void screenAudioPacket(std::uint32_t /*sequence*/, const std::vector<std::uint8_t>&) {}
    virtual void screenAudioUnavailable() {}
    virtual void screenMicrophoneRequest(bool) {}
    virtual void screenMicrophoneAccepted() {}
    virtual void screenMicrophoneUnavailable() {}
    virtual void screenMicrophonePacket(std::uint32_t /*sequence*/, const std::vector<std::uint8_t>&) {}
};

// A point of the shared display as fractions of its size, each in 0...1.
struct CursorPosition {
    double x = 0, y = 0;
    bool operator==(const CursorPosition&) const = default;
};

// Clipboard, control and remote input, each already checked.
class GuestChannelObserver {
public:
    virtual ~GuestChannelObserver() = default;
    virtual void clipboard(const ClipboardChannel&, const ClipboardEvent&) {}
    virtual void guestControlAvailable(bool) {}
    // The host's grant, or none when it withdrew control.
    virtual void guestControlGrant(const std::optional<Uuid>&) {}
    virtual void guestInputInterrupted(const Uuid& /*grant*/) {}
    // Host: one valid frame and the grant its envelope names.
    virtual void guestInput(const Uuid& /*grant*/, const protocol::GuestInputFrame&) {}
    // Viewer: the host's screen may be watched, or no longer; the host's display sleeps or woke.
    virtual void guestScreenAvailable(bool) {}
    virtual void guestDisplayAsleep(bool) {}
    // Manual exchange: the peer has seen this side on the new connection.
    virtual void guestManualPeerConfirmed() {}
    // Viewer: the host's cursor, none while it is hidden. Host: the viewer wants the cursor drawn into
    // the video (true) or draws it itself.
    virtual void guestCursorPosition(const std::optional<CursorPosition>&) {}
    virtual void guestCursorEmbeddingRequested(bool) {}
};

// The registered screen of a paired peer, from the current connection only and each well formed.
class RegisteredScreenObserver {
public:
    virtual ~RegisteredScreenObserver() = default;
    // Host: the viewer asks to watch the screen session `id` under `grant`.
    virtual void registeredScreenRequested(const Uuid& /*id*/, const Uuid& /*grant*/,
                                           const protocol::ScreenVideoPreference&) {}
    // Viewer: the host offers its screen under this grant, or (none) offers nothing.
    virtual void registeredScreenGrant(const std::optional<Uuid>&) {}
    // The peer ended the screen session `id`.
    virtual void registeredScreenClosed(const Uuid& /*id*/) {}
};

class ChannelRegistry {
    template <class Observer>
    using List = std::vector<std::weak_ptr<Observer>>;
    using Lists = std::tuple<List<TerminalChannelObserver>, List<FileChannelObserver>, List<BrowserChannelObserver>,
                             List<ScreenVideoObserver>, List<ScreenMediaObserver>, List<GuestChannelObserver>,
                             List<RegisteredScreenObserver>>;

public:
    // Registers `observer`, held weakly, for every channel whose observer it is.
    template <class T>
    void observe(const std::shared_ptr<T>& observer) {
        static_assert(std::is_base_of_v<TerminalChannelObserver, T> || std::is_base_of_v<FileChannelObserver, T> ||
                          std::is_base_of_v<BrowserChannelObserver, T> || std::is_base_of_v<ScreenVideoObserver, T> ||
                          std::is_base_of_v<ScreenMediaObserver, T> || std::is_base_of_v<GuestChannelObserver, T> ||
                          std::is_base_of_v<RegisteredScreenObserver, T>,
                      "not the observer of any channel");
        std::apply([&](auto&... lists) { (add(lists, observer), ...); }, lists_);
    }

    // Calls `hear` on each live observer of one channel; one registered meanwhile hears from the next event.
    template <class Observer, class Hear>
    void each(Hear&& hear) {
        auto& list = std::get<List<Observer>>(lists_);
        std::erase_if(list, [](const auto& weak) { return weak.expired(); });
        const auto observers = list;
        for (const auto& weak : observers)
            if (auto observer = weak.lock()) hear(*observer);
    }

private:
    template <class Observer, class T>
    static void add(List<Observer>& list, const std::shared_ptr<T>& observer) {
        if constexpr (std::is_base_of_v<Observer, T>) {
            std::shared_ptr<Observer> as = observer;
            for (const auto& weak : list)
                if (weak.lock() == as) return;
            list.push_back(as);
        }
    }

    Lists lists_;
};

}  // namespace vexa::transport
