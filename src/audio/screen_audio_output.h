#pragma once
// The packet source of one capture start: captured PCM arrives on its encode queue, is cut into Opus
// packets, numbered from 1 and handed to a stream that keeps only the newest 4 unread packets. A number
// is taken before the packet is offered, so a reader sees a gap exactly where packets were discarded.
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/opus_coder.h"
#include "audio/screen_audio_packet.h"
#include "base/serial_queue.h"
#include "base/task.h"

namespace vexa::audio {

// Written from any thread, read by one task on the main thread.
class ScreenAudioPacketStream : public std::enable_shared_from_this<ScreenAudioPacketStream> {
public:
    static constexpr std::size_t newest = 4;
    // Dropped once finished; the oldest unread packet goes when a fifth waits.
    void yield(ScreenAudioPacket packet);
    // The first finish counts; `error` null ends quietly. Buffered packets are still read first.
    void finish(std::exception_ptr error = nullptr);
    // The next packet; none once finished and drained; throws the finishing error after the drain.
    SuspendWith<std::optional<ScreenAudioPacket>> next();

private:
    std::mutex mutex_;  // guards everything below
    std::deque<ScreenAudioPacket> buffered_;
    bool finished_ = false;
    std::exception_ptr error_;
    std::optional<Resolver<std::optional<ScreenAudioPacket>>> waiter_;
};

class ScreenAudioOutput {
public:
    static constexpr const char* queueName = "dev.quenmor.vexa.screen-audio.encode";
    ScreenAudioOutput();
    ~ScreenAudioOutput();
    ScreenAudioOutput(const ScreenAudioOutput&) = delete;
    ScreenAudioOutput& operator=(const ScreenAudioOutput&) = delete;

    SerialQueue& queue() { return *queue_; }
    const std::shared_ptr<ScreenAudioPacketStream>& packets() const { return packets_; }
    // On `queue` only: stages and encodes one block of captured audio. A changed format replaces the
    // encoder (its staged frames are lost, numbering goes on); any failure finishes the stream with it.
    void deliver(const CapturedFormat& format, const std::vector<std::span<const std::uint8_t>>& buffers,
                 int frames);
    // Any thread: the capture stream stopped with an error.
    void didStop(std::exception_ptr error) { packets_->finish(error); }
    std::uint32_t lastSequence() const { return sequence_; }

private:
    std::shared_ptr<ScreenAudioPacketStream> packets_ = std::make_shared<ScreenAudioPacketStream>();
    std::unique_ptr<ScreenSystemAudioEncoder> encoder_;
    std::uint32_t sequence_ = 0;
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace vexa::audio
