#pragma once
// The one outbox of a connection's terminal frames, on both sides. Consecutive output of one attachment is
// merged, every attachment and the frames of no attachment have their own memory budget, the frames of
// one attachment leave in order, and one writer task feeds the transport so sends never overlap. On the
// host it also holds back the output of a flow-controlled attachment beyond what its viewer confirmed,
// ends an attachment whose viewer stops confirming, and asks the shell to pause while an attachment's
// share of the queue is large.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "protocol/terminal_frame.h"

namespace vexa::terminal {

// Pause band of an attachment's queued output: pause at 640 KiB or 1280 frames, resume only below
// 384 KiB and at most 767 frames. Answers the new paused state.
bool outputPausedAfter(bool paused, std::int64_t queuedBytes, std::int64_t queuedFrames);

class TerminalSendQueue : public std::enable_shared_from_this<TerminalSendQueue> {
public:
    static constexpr std::size_t largestMergedOutput = 8192;
    static constexpr std::int64_t budgetBytes = 1'048'576;
    static constexpr std::int64_t budgetFrames = 2047;  // a frame is accepted while the budget holds at most this
    static constexpr std::int64_t outputWindow = 262'144;
    static constexpr Duration stallLimit = std::chrono::seconds(30);
    static constexpr Duration heldBackWait = std::chrono::milliseconds(20);

    // The counters of one hosted attachment.
    struct Attachment {
        bool usesOutputFlow = false;
        std::int64_t queuedBytes = 0;
        std::int64_t queuedFrames = 0;
        std::int64_t unconsumedOutput = 0;
        bool outputPaused = false;
        std::optional<Duration> outputDeadline;
    };

    struct Hooks {
        // The transport's send: true when taken, false when the page did not take it; throws on congestion
        // or another failure.
        std::function<Task<bool>(protocol::TerminalFrame)> send;
        // Whether a send failure leaves the channel recoverable (congestion).
        std::function<bool(std::exception_ptr)> isRecoverable;
        std::function<std::string(std::exception_ptr)> describe;
        // The channel-wide failure: the owner resets its terminal state (and this queue) and closes the channel.
        std::function<void(const std::string& message, bool allowRecovery)> failChannel;
        // An attachment ended by the queue, after its frames were dropped and before its `ended` frame is
        // queued; the owner detaches its side.
        std::function<void(const Uuid& attachment, const std::string& reason)> attachmentEnded;
        // The attachment's pause changed.
        std::function<void(const Uuid& attachment, bool paused)> outputPauseChanged;
        // A queued tab-details frame is sent only while this holds for its tab.
        std::function<bool(const Uuid& tab)> sharesTabDetails;
        // The page did not take a `createTab` frame.
        std::function<void(const Uuid& request)> tabCreationRefused;
    };

    static std::shared_ptr<TerminalSendQueue> create(Hooks hooks, std::shared_ptr<Clock> clock = Clock::system());

    // Nothing is queued while the channel is not ready.
    void setReady(bool ready) { ready_ = ready; }
    bool isReady() const { return ready_; }

    void enqueue(protocol::TerminalFrame frame);
    // Ends a hosted attachment: drops its queued frames and queues `ended` with the reason (a message key).
    void endAttachment(const Uuid& attachment, const std::string& reason);
    // Empties the queue and stops the writer; attachments go too.
    void reset();

    void addAttachment(const Uuid& attachment, bool usesOutputFlow);
    // Removes an attachment and its queued frames.
    void removeAttachment(const Uuid& attachment);
    // The viewer confirmed output.
    void outputConsumed(const Uuid& attachment, std::int64_t bytes);
    // Withdraws a still-queued `createTab` of that request; answers whether one was queued.
    bool withdrawTabCreation(const Uuid& request);

    const std::vector<protocol::TerminalFrame>& outbox() const { return outbox_; }
    std::int64_t queuedBytes() const { return queuedBytes_; }
    const Attachment* attachment(const Uuid& id) const;
    bool writerRunning() const { return writer_.isRunning(); }

    // The first frame that may leave now, or must-wait when flow control holds back every queued frame.
    std::pair<std::size_t, bool> nextSendable();

private:
    TerminalSendQueue(Hooks hooks, std::shared_ptr<Clock> clock);
    static Task<void> flush(std::weak_ptr<TerminalSendQueue> weak, std::shared_ptr<Clock> clock);
    void applyPause(const Uuid& id, Attachment& attachment);
    void eraseFrame(std::size_t index);
    void refuse(const protocol::TerminalFrame& frame);
    void wakeWriter();
    // An output frame its attachment's window holds back now.
    bool heldBack(const protocol::TerminalFrame& frame) const;

    Hooks hooks_;
    std::shared_ptr<Clock> clock_;
    bool ready_ = false;
    std::vector<protocol::TerminalFrame> outbox_;
    std::int64_t queuedBytes_ = 0;
    std::map<Uuid, Attachment> attachments_;
    TaskHandle writer_;
    // Ends the held-back writer's wait early; set only while it waits.
    std::function<void()> wake_;
};

}  // namespace vexa::terminal
