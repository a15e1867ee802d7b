/*
 * Moves captured audio from the capture thread to one reader and cuts it into packets of a fixed
 * size. The tap checks a buffer, gives it a place on the time line and yields it to the stream,
 * which either wakes the reader parked by next() or queues the chunk. Queue and parked reader
 * exclude each other, since next() parks only on an empty queue. The packetizer knows nothing of
 * the stream; it carries leftover bytes and resampler state between calls, so it needs the buffers
 * of one source in order.
 */
#include "screen/microphone/microphone_tap.h"

#include <algorithm>
#include <cmath>

namespace vexa::screen {

const char* microphoneFailureName(MicrophoneFailure failure) {
    switch (failure) {
        case MicrophoneFailure::permissionDenied: return "permissionDenied";
        case MicrophoneFailure::busy: return "busy";
        case MicrophoneFailure::unsafeInput: return "unsafeInput";
        case MicrophoneFailure::routeChanged: return "routeChanged";
        case MicrophoneFailure::unavailable: return "unavailable";
    }
    return "unavailable";
}

void MicrophoneChunkStream::yield(MicrophoneChunk chunk) {
    std::optional<Resolver<std::optional<MicrophoneChunk>>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        if (!waiter_) {
            buffered_.push_back(std::move(chunk));
            while (buffered_.size() > newest) buffered_.pop_front();
            return;
        }
        // Taking the waiter out under the lock means that either yield or finish resolves it, not
        // both. It is resolved after the lock is released, so a reader that resumes at once can
        // call next() without meeting a mutex its own thread holds.
        waiter.swap(waiter_);
    }
    waiter->resolve(std::optional<MicrophoneChunk>(std::move(chunk)));
}

void MicrophoneChunkStream::finish() {
    std::optional<Resolver<std::optional<MicrophoneChunk>>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        buffered_.clear();
        waiter.swap(waiter_);
    }
    if (waiter) waiter->resolve(std::optional<MicrophoneChunk>());
}

bool MicrophoneChunkStream::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

SuspendWith<std::optional<MicrophoneChunk>> MicrophoneChunkStream::next() {
    // The lambda holds a shared pointer, so the stream outlives a pending read. Looking at the
    // queue and parking happen under one lock; otherwise a chunk yielded in between would be
    // queued while the reader sleeps.
    return suspendWith<std::optional<MicrophoneChunk>>(
        [self = shared_from_this()](Resolver<std::optional<MicrophoneChunk>> resolver) {
            std::unique_lock lock(self->mutex_);
            if (!self->buffered_.empty()) {
                auto chunk = std::move(self->buffered_.front());
                self->buffered_.pop_front();
                lock.unlock();
                resolver.resolve(std::optional<MicrophoneChunk>(std::move(chunk)));
            } else if (self->finished_) {
                lock.unlock();
                resolver.resolve(std::optional<MicrophoneChunk>());
            } else {
                self->waiter_.emplace(resolver);
            }
        });
}

void ScreenMicrophoneTap::receive(const PcmBuffer& buffer, std::optional<MicrophoneAudioTime> time,
                                  std::int64_t tolerance, Duration capturedAt) {
    const double rate = buffer.format.sampleRate;
    // A refused buffer returns before any state changes, so neither the position nor the expected
    // sample time moves.
    if (!(rate > 0) || buffer.frameLength <= 0 || buffer.format.channels <= 0) return;
    if (buffer.samples.size() != static_cast<std::size_t>(buffer.format.channels)) return;
    for (const auto& channel : buffer.samples)
        if (channel.size() < static_cast<std::size_t>(buffer.frameLength)) return;
    const std::int64_t frames = buffer.frameLength;
    if (time && time->sampleRate == rate) {
        // Beyond the tolerance the whole gap counts. At 48 kHz with tolerance 48, 960 frames from
        // 0 lead to an expected time of 960; a buffer at 5760 is 4800 late and moves the position
        // from 1 to 6. A buffer that comes early does not move it back.
        if (sampleRate_ == rate && nextSampleTime_ && *nextSampleTime_ + tolerance < time->sampleTime)
            position_ += static_cast<double>(time->sampleTime - *nextSampleTime_) * 50.0 / rate;
        nextSampleTime_ = time->sampleTime + frames;
    } else {
        nextSampleTime_.reset();
    }
    sampleRate_ = rate;
    const double start = position_;
    position_ = start + static_cast<double>(frames) * 50.0 / rate;
    MicrophoneChunk chunk{buffer, start, position_, capturedAt};
    // Cuts the copy down to its valid frames, so unused room in the capture buffer is not carried
    // along.
    chunk.buffer.capacity = buffer.frameLength;
    for (auto& channel : chunk.buffer.samples) channel.resize(static_cast<std::size_t>(buffer.frameLength));
    chunks_->yield(std::move(chunk));
}

ScreenMicrophonePacketizer::ScreenMicrophonePacketizer(PcmFormat format) : format_(format) {
    if (format.sampleRate <= 0 || format.channels <= 0) throw MicrophoneCaptureError(MicrophoneFailure::unavailable);
    if (format.sampleRate != kMicrophonePacketRate) {
        resampler_ = platform::audio::StreamResampler::make(format.sampleRate, kMicrophonePacketRate);
        if (!resampler_) throw MicrophoneCaptureError(MicrophoneFailure::unavailable);
    }
}

std::vector<std::vector<std::uint8_t>> ScreenMicrophonePacketizer::packets(const PcmBuffer& buffer) {
    std::vector<std::vector<std::uint8_t>> out;
    if (buffer.frameLength <= 0) return out;
    // Checked before the mix, so a refused buffer leaves the pending bytes and the resampler as
    // they were.
    if (buffer.format != format_ || buffer.samples.size() != static_cast<std::size_t>(format_.channels))
        throw MicrophoneCaptureError(MicrophoneFailure::unavailable);
    const auto frames = static_cast<std::size_t>(buffer.frameLength);
    for (const auto& channel : buffer.samples)
        if (channel.size() < frames) throw MicrophoneCaptureError(MicrophoneFailure::unavailable);
    mono_.assign(frames, 0.0f);
    const float scale = 1.0f / static_cast<float>(format_.channels);
    for (const auto& channel : buffer.samples)
        for (std::size_t f = 0; f < frames; ++f) mono_[f] += channel[f] * scale;
    const std::vector<float>* samples = &mono_;
    if (resampler_) {
        converted_.clear();
        if (!resampler_->process(mono_.data(), frames, converted_)) throw MicrophoneCaptureError(MicrophoneFailure::unavailable);
        samples = &converted_;
    }
    for (float sample : *samples) {
        // Resampling can overshoot the range, and without the clamp the 16-bit value would wrap
        // into a loud click. 1.0 becomes 32767 and -1.0 becomes -32767.
        const float clamped = std::clamp(sample, -1.0f, 1.0f);
        const auto value = static_cast<std::int16_t>(std::lrint(clamped * 32767.0f));
        pending_.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xff));
        pending_.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
        // Two bytes are added per sample and the packet size is even, so the equality cannot be
        // stepped over.
        if (pending_.size() == kMicrophonePacketBytes) {
            out.push_back(std::move(pending_));
            pending_.clear();
            pending_.reserve(kMicrophonePacketBytes);
        }
    }
    return out;
}

}  // namespace vexa::screen
