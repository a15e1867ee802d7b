/*
 * Encodes delivered audio, numbers the packets and passes them to an asynchronous reader. deliver
 * feeds the encoder, whose callback yields each packet to the stream; the stream gives it to a
 * waiting reader or keeps it among the newest few. A failure in deliver finishes the stream, and
 * the reader meets it after the packets still held. The stream guards its state with a mutex, but
 * deliver uses the encoder and counter without one, so its calls belong on the output's serial
 * queue.
 */
#include "audio/screen_audio_output.h"

#include "base/main_loop.h"

namespace vexa::audio {

void ScreenAudioPacketStream::yield(ScreenAudioPacket packet) {
    std::optional<Resolver<std::optional<ScreenAudioPacket>>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        if (!waiter_) {
            // A slow reader loses the oldest packets, and the producer is never held up.
            buffered_.push_back(std::move(packet));
            while (buffered_.size() > newest) buffered_.pop_front();
            return;
        }
        waiter.swap(waiter_);
    }
    // Resolved after the lock is released, so that code run by it can call the stream again
    // without blocking on the mutex.
    waiter->resolve(std::optional<ScreenAudioPacket>(std::move(packet)));
}

void ScreenAudioPacketStream::finish(std::exception_ptr error) {
    std::optional<Resolver<std::optional<ScreenAudioPacket>>> waiter;
    {
        std::lock_guard lock(mutex_);
        // The first finish decides how the stream ends; later ones change nothing.
        if (finished_) return;
        finished_ = true;
        error_ = error;
        waiter.swap(waiter_);
    }
    if (!waiter) return;
    if (error) waiter->reject(error);
    else waiter->resolve(std::optional<ScreenAudioPacket>());
}

SuspendWith<std::optional<ScreenAudioPacket>> ScreenAudioPacketStream::next() {
    return suspendWith<std::optional<ScreenAudioPacket>>(
        [self = shared_from_this()](Resolver<std::optional<ScreenAudioPacket>> resolver) {
            std::unique_lock lock(self->mutex_);
            // Held packets come before the finished check, so ending the stream does not discard
            // them.
            if (!self->buffered_.empty()) {
                auto packet = std::move(self->buffered_.front());
                self->buffered_.pop_front();
                lock.unlock();
                resolver.resolve(std::optional<ScreenAudioPacket>(std::move(packet)));
            } else if (self->finished_) {
                auto error = self->error_;
                lock.unlock();
                if (error) resolver.reject(error);
                else resolver.resolve(std::optional<ScreenAudioPacket>());
            } else {
                self->waiter_.emplace(resolver);
            }
        });
}

ScreenAudioOutput::ScreenAudioOutput() : queue_(std::make_shared<SerialQueue>(queueName)) {}

ScreenAudioOutput::~ScreenAudioOutput() {
    // The last holder may be work on the queue itself, which cannot join its own thread.
    if (queue_->isCurrent()) MainLoop::post([queue = std::move(queue_)] {});
}

void ScreenAudioOutput::deliver(const CapturedFormat& format, const std::vector<std::span<const std::uint8_t>>& buffers,
                                int frames) {
    if (frames <= 0) return;
    try {
        if (!encoder_ || !(encoder_->inputFormat() == format)) {
            // Built before the old encoder is replaced: if the constructor throws, encoder_ is
            // unchanged. Frames staged in the old encoder are dropped with it.
            auto fresh = std::make_unique<ScreenSystemAudioEncoder>(format);
            encoder_ = std::move(fresh);
        }
        encoder_->append(buffers, frames, [this](std::vector<std::uint8_t> data) {
            // Counted per packet, not per block, so a block that yields no packet leaves no gap.
            // The counter belongs to the output and runs on when the encoder changes.
            ++sequence_;  // wraps from 4294967295 to 0
            packets_->yield(ScreenAudioPacket{sequence_, std::move(data)});
        });
    } catch (...) {
        packets_->finish(std::current_exception());
    }
}

}  // namespace vexa::audio
