#pragma once
// One tunnelled byte stream of the browser channel. Both ends hold a stream under the same id.
//
// Flow control counts frames: a writer keeps at most 6 data frames unacknowledged, and a reader sends
// one `consumed` when it takes a chunk (not when the chunk arrives), so a reader that stops reading
// stops the peer's writer. A peer that breaks this (a 7th unread chunk, an empty chunk or one over
// 12288 bytes, data after its finish, a `consumed` that was not owed) gets the stream closed with a
// reset, unless the stream had ended cleanly.
//
//   opening --markReady--> ready --finish / finishRemote--> half-closed --> both finished
//      any state --close--> closed (final)
//
// Closing runs once: unregister (which also cancels a pending dial), drop unread chunks, fail the
// waiters with networkConnectionLost (ready waiters, then the reader, then the writer), run `onClose`
// (the socket side's close), and send `reset` only when asked. A received reset closes without one.
//
// Everything runs on the main thread. One reader and one writer at a time; `finish` never interleaves
// with a write. The operations hold the stream weakly while suspended: a stream that is gone fails
// them with networkConnectionLost.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/task.h"
#include "browser/tunnel_frame.h"

namespace vexa::browser {

class BrowserTunnelStream : public std::enable_shared_from_this<BrowserTunnelStream> {
public:
    // Sends one frame on the channel the stream was made for; fails once the tunnel left that channel.
    // Data and `consumed` frames are handed over without waiting for the answer (each in call order); a
    // send of them that fails closes the stream.
    using Send = std::function<Task<void>(BrowserTunnelFrame)>;
    // Unregisters the stream from its tunnel and cancels its pending dial.
    using Remove = std::function<void(BrowserTunnelStream&)>;

    static constexpr std::size_t maximumChunkBytes = 12288;
    static constexpr int maximumOutstanding = 6;
    static constexpr std::size_t maximumBuffered = 6;

    static std::shared_ptr<BrowserTunnelStream> create(Uuid id, Send send, Remove remove);

    const Uuid& id() const { return id_; }
    // Set by the socket side to close its connection; run once when the stream closes.
    std::function<void()> onClose;

    bool ready() const { return ready_; }
    bool closed() const { return closed_; }
    bool localFinished() const { return localFinished_; }
    bool remoteFinished() const { return remoteFinished_; }
    int outstanding() const { return outstanding_; }
    std::size_t bufferedChunks() const { return buffered_.size(); }
    // Both directions finished and nothing left unread.
    bool endedCleanly() const { return localFinished_ && remoteFinished_ && buffered_.empty(); }

    // Returns when every byte went to `send`, in chunks of at most 12288 bytes. Fails with
    // cannotWriteToFile while another write runs or after finish.
    Task<void> write(Bytes bytes);
    // Ends this side's direction; a second call sends nothing. cannotWriteToFile while a write runs.
    Task<void> finish();
    // The next chunk, or nothing once the peer finished and everything was read.
    // cannotDecodeContentData while another read waits.
    Task<std::optional<Bytes>> read();
    Task<void> waitUntilReady();

    void close(bool reset);
    // A reset exactly when the stream did not end cleanly.
    void closeUnlessClean() { close(!endedCleanly()); }

    // Frame handling of the tunnel.
    void markReady();
    void receive(Bytes bytes);
    void acknowledge();
    void finishRemote();

    BrowserTunnelStream(Uuid id, Send send, Remove remove);
    // A stream dropped without a close still fails whoever waits on it.
    ~BrowserTunnelStream();
    BrowserTunnelStream(const BrowserTunnelStream&) = delete;
    BrowserTunnelStream& operator=(const BrowserTunnelStream&) = delete;

private:
    using Store = std::function<void(BrowserTunnelStream&, Resolver<void>)>;
    static Task<void> wait(std::weak_ptr<BrowserTunnelStream> weak, Store store);
    static Task<void> waitReady(std::weak_ptr<BrowserTunnelStream> weak);
    static Task<void> writeSteps(std::weak_ptr<BrowserTunnelStream> weak, Bytes bytes);
    static Task<void> finishSteps(std::weak_ptr<BrowserTunnelStream> weak);
    static Task<std::optional<Bytes>> readSteps(std::weak_ptr<BrowserTunnelStream> weak);
    static void resume(std::optional<Resolver<void>>& slot);

    Uuid id_;
    Send send_;
    Remove remove_;
    bool ready_ = false;
    bool closed_ = false;
    bool localFinished_ = false;
    bool remoteFinished_ = false;
    bool writing_ = false;
    int outstanding_ = 0;
    std::deque<Bytes> buffered_;
    std::vector<Resolver<void>> readyWaiters_;
    std::optional<Resolver<void>> reader_;
    std::optional<Resolver<void>> writer_;
};

}  // namespace vexa::browser
