#pragma once
// `MacScreenClipboard` keeps the clipboards of the two computers of a screen connection in step while
// the connection's clipboard channel is open. Both sides run one; the guest connection model makes one
// per opening of the channel, starts it once the channel is open, hands it the peer's frames and stops it.
//
// Each side polls its board's change count every 0.18 s. A change raises the local clock by one and
// sends the board as one payload: a begin frame with the clock, then the chunks, each awaited, so that
// the transport's busy answer paces the sender. A received begin frame is taken when its clock is
// higher than ours; on equal clocks the host keeps its own and the viewer takes the host's:
//
//   begin frame's clock vs ours   host      viewer
//   higher                        takes     takes
//   equal                         ignores   takes while its value is its own change (`hostWon` false)
//   lower                         ignores   ignores
//
// Only the latest local change and the latest accepted remote clipboard are in flight: a local change
// cancels both, an accepted begin frame cancels both. A written clipboard sets `count` to the board's new
// change count, so it is not sent back. A received clipboard is written only while `clock` and `count`
// are still those it was accepted under. Failures go to `report` (none clears the message); a failure of
// ours is also told to the peer with an error frame; cancelled work reports nothing. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/task.h"
#include "platform/clipboard/clipboard_board.h"
#include "protocol/screen_clipboard.h"

namespace vexa::screen {

class MacScreenClipboard : public std::enable_shared_from_this<MacScreenClipboard> {
public:
    // Delivers one frame to the peer, or fails (a ScreenClipboardError, or anything else as `transfer`).
    using Send = std::function<Task<void>(std::string)>;
    using Report = std::function<void(std::optional<protocol::ScreenClipboardFailure>)>;
    // Whether files received from this peer carry their origin.
    using Gatekeeper = std::function<bool()>;
    static constexpr Duration pollInterval = std::chrono::milliseconds(180);
    // The origin that marked received files carry.
    static constexpr const char* receivedFileOrigin = "vexa://screen-clipboard/";

    struct Options {
        std::shared_ptr<platform::clipboard::ClipboardBoard> board;
        bool host = false;
        Send send;
        Report report;
        Gatekeeper gatekeeper;
        std::shared_ptr<Clock> clock = Clock::system();
    };
    // `count` is the board's change count now: what is on the board already is not sent.
    static std::shared_ptr<MacScreenClipboard> make(Options options);
    ~MacScreenClipboard();
    MacScreenClipboard(const MacScreenClipboard&) = delete;
    MacScreenClipboard& operator=(const MacScreenClipboard&) = delete;

    // Starts the watcher; nothing when already started.
    void start();
    // One frame of the peer; ignored unless started.
    void receive(const std::string& frame);
    // Cancels the watcher, sender and receiver, drops an open transfer (no error frame is sent) and
    // removes the received folders no board refers into.
    void stop();
    // The removal of received folders, also at the application's end.
    static void removeReceivedFiles();

    bool active() const { return active_; }
    std::int64_t count() const { return count_; }
    std::int64_t clock() const { return clock_; }
    bool hostWon() const { return hostWon_; }
    bool hasIncoming() const { return incoming_.has_value(); }
    const std::shared_ptr<platform::clipboard::ClipboardBoard>& board() const { return options_.board; }

private:
    explicit MacScreenClipboard(Options options);
    struct Incoming {
        std::int64_t clock;
        std::int64_t byteCount;
        Bytes bytes;
    };
    void poll();
    void receiveBegin(const std::string& frame);
    void receiveChunk(const std::string& frame);
    static Task<void> watch(std::weak_ptr<MacScreenClipboard> weak, std::shared_ptr<Clock> clock);
    static Task<void> sendBoard(std::weak_ptr<MacScreenClipboard> weak, std::int64_t clock, Send send);
    static Task<void> sendFailure(std::weak_ptr<MacScreenClipboard> weak, Send send, std::exception_ptr failure);
    static Task<void> writeReceived(std::weak_ptr<MacScreenClipboard> weak, Bytes payload, std::int64_t clock,
                                    bool mark);

    Options options_;
    std::int64_t count_ = 0;
    std::int64_t clock_ = 0;
    bool hostWon_ = false;
    bool active_ = false;
    ScopedTask watcher_;
    ScopedTask sender_;
    ScopedTask receiver_;
    std::optional<Incoming> incoming_;
};

}  // namespace vexa::screen
