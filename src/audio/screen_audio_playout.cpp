/*
 * Decides, one 20 ms slot at a time, what is played next. Arriving packets are filed by number in
 * the jitter buffer, and their spacing adjusts the target depth; a request for audio then waits,
 * pops and decodes a packet, or conceals the slot. Both entry points first check for a stall. The
 * waveform's loss count ties them together: it decides whether a gap is waited for, a pop is
 * forced and an arrival counts as following an underrun.
 */
#include "audio/screen_audio_playout.h"

#include <algorithm>

namespace vexa::audio {

using namespace std::chrono_literals;

namespace {
constexpr auto staleAfter = 2200ms;
constexpr auto outputStall = 400ms;
constexpr auto lateArrival = 180ms;
constexpr std::size_t concealedKept = 8;
constexpr std::size_t microphoneBytes = 640;

Duration milliseconds(std::int64_t n) { return std::chrono::milliseconds(n); }
}  // namespace

// --- jitter buffer

bool ScreenAudioJitterBuffer::insert(std::uint32_t sequence, std::vector<std::uint8_t> data, std::int32_t window) {
    if (next && isBefore(sequence, *next)) return false;
    if (!pending.empty()) {
        const auto d = sequenceDifference(sequence, pending.back().sequence);
        if (d <= -window) return false;
        if (d >= window) {
            // A jump of a whole window makes everything waiting obsolete: with window 110, 310
            // empties a buffer whose newest is 200. `next` stays, so the following pop sees the
            // jump as a gap.
            pending.clear();
        } else if (d > 0) {
            std::erase_if(pending, [&](const Entry& e) { return sequenceDifference(sequence, e.sequence) >= window; });
        }
    }
    auto at = std::find_if(pending.begin(), pending.end(), [&](const Entry& e) { return !isBefore(e.sequence, sequence); });
    if (at != pending.end() && at->sequence == sequence) return false;
    pending.insert(at, Entry{sequence, std::move(data)});
    return true;
}

ScreenAudioJitterBuffer::PopResult ScreenAudioJitterBuffer::pop(bool force) {
    std::uint32_t expected;
    if (!next) {
        if (pending.empty()) return Empty{};
        expected = pending.front().sequence;
    } else {
        expected = *next;
        if (pending.empty()) {
            // An empty buffer still uses up the number, so a packet that turns up after its slot
            // has passed is refused by insert.
            next = expected + 1;
            return Missing{};
        }
    }
    const auto head = pending.front().sequence;
    const std::uint32_t gap = head - expected;
    // Small gaps are played out slot by slot: expecting 7 with 9 at the front gives Missing twice,
    // then 9. With 10 at the front the gap is 3, and 10 is taken at once and marked as a
    // discontinuity.
    if (gap == 0 || force || gap >= 3) {
        auto data = std::move(pending.front().data);
        pending.pop_front();
        next = head + 1;
        return Popped{std::move(data), head != expected};
    }
    next = expected + 1;
    return Missing{};
}

void ScreenAudioJitterBuffer::flush() {
    if (!pending.empty()) next = pending.back().sequence + 1;
    pending.clear();
}

bool ScreenAudioJitterBuffer::contiguous(std::size_t k) const {
    return k < pending.size() && pending[k].sequence == pending.front().sequence + static_cast<std::uint32_t>(k);
}

// --- timing

void ScreenAudioTiming::increase(int n, Instant now) {
    // Set before the early returns: a call with n = 0, or one within a second of the last rise,
    // still postpones the next decrease to 10 s from now.
    decreaseAfter = now + 10s;
    if (n < 1) return;
    if (lastIncrease && now - *lastIncrease < 1s) return;
    target = std::min(target + n, highest);
    lastIncrease = now;
}

void ScreenAudioTiming::decrease(Instant now) {
    if (target < lowest + 1 || !decreaseAfter || now < *decreaseAfter) return;
    target = target == lowest + 1 ? lowest : target - 2;
    decreaseAfter = now + 1s;
}

bool ScreenAudioTiming::isLow(int depth, Instant now) {
    // At the floor of 10 the depth is not judged. Above it, the depth has to stay at or under the
    // target for 300 ms; one deeper reading restarts the count.
    if (!(target >= lowest + 1 && depth <= target)) {
        lowSince.reset();
        return false;
    }
    if (!lowSince) {
        lowSince = now;
        return false;
    }
    return now - *lowSince >= 300ms;
}

// --- playout

ScreenAudioPlayout::ScreenAudioPlayout(bool microphone)
    : decoder_(microphone ? nullptr : std::make_unique<ScreenSystemAudioDecoder>()),
      format_(microphone ? microphonePlayoutFormat : pcmFormat),
      framesPerPacket_(format_.sampleRate / 50),
      waveform_(format_) {}

void ScreenAudioPlayout::resetWhenStale(Instant now) {
    const bool stale = lastArrival_ && now - *lastArrival_ >= staleAfter;
    if (!stale) {
        const auto since = running_ ? lastOutput_ : firstArrival_;
        // Before the start the allowance grows with the target: 400 ms at 10, and 480 ms from 14
        // up.
        const auto limit = running_ ? Duration(outputStall) : milliseconds(200 + 20 * std::min(timing_.target, 14));
        if (!since || now - *since < limit) return;
    }
    freshOnly_ = true;
    jitter_.flush();
    if (decoder_) decoder_->reset();
    waveform_ = ScreenAudioWaveform(format_);
    timing_ = ScreenAudioTiming{};
    concealed_.clear();
    // Clearing these instants keeps the next call from finding the same stall again. lastOutput_
    // may stay, since it is read only while running and is set whenever playback starts.
    lastArrival_.reset();
    running_ = false;
    firstArrival_.reset();
    deadline_.reset();
}

void ScreenAudioPlayout::receive(std::uint32_t sequence, std::vector<std::uint8_t> data, Instant now) {
    resetWhenStale(now);
    const auto before = jitter_.pending.size();
    const auto newest = before ? std::optional(jitter_.pending.back().sequence) : std::nullopt;
    // 110 packets of 20 ms span the 2.2 s stale limit; after a reset the window is 11 packets, or
    // 220 ms.
    if (!jitter_.insert(sequence, std::move(data), freshOnly_ ? 11 : 110)) {
        auto given = std::find_if(concealed_.begin(), concealed_.end(), [&](const auto& c) { return c.first == sequence; });
        if (given == concealed_.end()) return;
        const auto at = given->second;
        concealed_.erase(given);
        // Given up as lost but here after all: the buffer was too short.
        if (now - at < staleAfter) timing_.increase(5, now);
        return;
    }
    if (!running_ && jitter_.pending.size() == 1) firstArrival_ = now;
    if (lastArrival_) {
        const auto previous = *lastArrival_;
        if (!running_ && waveform_.losses != 2) {
        } else if (!running_ && waveform_.losses == 2 && before == 0) {
            timing_.increase(10, now);
        } else if (now - previous >= lateArrival) {
            // With three or more packets waiting the target is left alone, and n = 0 merely holds
            // off the decrease.
            timing_.increase(before < 3 ? 5 : 0, now);
        } else if (before > 0 && sequenceDifference(*newest, sequence) >= 9) {
            timing_.decreaseAfter = now + 10s;
        } else {
            timing_.decrease(now);
        }
    }
    lastArrival_ = now;
}

std::optional<PcmBuffer> ScreenAudioPlayout::nextBuffer(std::int64_t queued, Instant now) {
    const int f = framesPerPacket_;
    resetWhenStale(now);
    const bool wasRunning = running_;
    bool justStarted = false;
    auto& pending = jitter_.pending;
    if (running_) {
        const bool missing = (pending.empty() && jitter_.next) ||
                             (!pending.empty() && (!jitter_.next || pending.front().sequence != *jitter_.next));
        if (missing && waveform_.losses <= 1 && queued >= f / 2) {
            // The wait scales with the audio still queued: half a packet gives 5 ms, a whole one
            // or more 10 ms. A deadline already set is kept, so repeated calls cannot extend it.
            const auto limit = deadline_ ? *deadline_ : now + milliseconds(std::min<std::int64_t>(10 * queued / f, 10));
            if (now < limit) {
                deadline_ = limit;
                return std::nullopt;
            }
        }
    } else {
        if (pending.size() < 10 || !firstArrival_) {
            deadline_.reset();
            return std::nullopt;
        }
        const int k = std::min(timing_.target, 14);
        const auto startAt = *firstArrival_ + milliseconds(20 * k);
        bool start = now >= startAt;
        if (!start) {
            const auto quickAt = *firstArrival_ + 10ms;
            const bool quick = waveform_.losses == 2 && pending.size() >= 11 &&
                               (now - *firstArrival_ <= 20ms || deadline_ == quickAt);
            if (freshOnly_) {
                deadline_ = startAt;
                return std::nullopt;
            }
            if (quick) {
                // Packets that run on from `next` without a gap start at once; otherwise the start
                // waits until 10 ms after the first arrival.
                if (now >= quickAt ||
                    (jitter_.next && pending.front().sequence == *jitter_.next &&
                     pending[10].sequence == *jitter_.next + 10)) {
                    start = true;
                } else {
                    deadline_ = quickAt;
                    return std::nullopt;
                }
            } else if (jitter_.contiguous(static_cast<std::size_t>(k))) {
                start = true;
            } else {
                deadline_ = startAt;
                return std::nullopt;
            }
        }
        running_ = true;
        freshOnly_ = false;
        firstArrival_.reset();
        justStarted = true;
    }

    deadline_.reset();
    lastOutput_ = now;
    // Queued frames are rounded up to whole packets: 3 waiting and 400 frames queued at 320 a
    // packet make a depth of 5.
    const int depth = static_cast<int>(pending.size() + static_cast<std::size_t>((queued + f - 1) / f));
    if (pending.empty() && waveform_.losses > 1) {
        running_ = false;
        return std::nullopt;
    }
    // running_ may have been set just above, so the earlier value tells a fresh start, where the
    // first waiting packet is taken, from ongoing playback.
    const bool force = wasRunning ? waveform_.losses == 2 : justStarted;
    auto popped = jitter_.pop(force);
    if (std::holds_alternative<ScreenAudioJitterBuffer::Missing>(popped)) {
        if (!pending.empty() && jitter_.next) {
            if (concealed_.size() >= concealedKept) concealed_.pop_front();
            // pop has already moved `next` on, so the number given up is one less. Holes are
            // recorded only while later packets wait; an empty buffer is an underrun, which
            // receive recognises by the loss count.
            concealed_.emplace_back(*jitter_.next - 1, now);
        }
        return concealSlot(now);
    }
    if (std::holds_alternative<ScreenAudioJitterBuffer::Empty>(popped)) return concealSlot(now);
    auto& packet = std::get<ScreenAudioJitterBuffer::Popped>(popped);
    const bool reset = packet.discontinuity || waveform_.losses == 2;
    if (reset && decoder_) decoder_->reset();
    std::optional<PcmBuffer> decoded;
    if (decoder_) {
        try {
            decoded = decoder_->decode(packet.data);
        } catch (const ScreenAudioFailure&) {
            decoded.reset();
        }
    } else {
        decoded = pcmBuffer(packet.data);
    }
    if (decoded && decoded->frameLength >= f / 2) {
        const bool low = timing_.isLow(depth, now);
        return waveform_.receive(std::move(*decoded), depth, reset, timing_.target, low);
    }
    if (decoder_) decoder_->reset();
    return concealSlot(now);
}

std::optional<PcmBuffer> ScreenAudioPlayout::concealSlot(Instant now) {
    auto made = waveform_.conceal();
    if (made) {
        if (waveform_.losses == 2 && jitter_.pending.empty()) running_ = false;
        return made;
    }
    running_ = false;
    // Packets already waiting will not bring the buffer to size 1 again, so the start-up clock is
    // set here; without it nextBuffer would refuse to start.
    if (!jitter_.pending.empty()) firstArrival_ = now;
    return std::nullopt;
}

std::optional<PcmBuffer> ScreenAudioPlayout::pcmBuffer(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != microphoneBytes) return std::nullopt;
    const int frames = static_cast<int>(microphoneBytes / 2);
    auto buffer = PcmBuffer::make(microphonePlayoutFormat, frames);
    for (int i = 0; i < frames; ++i) {
        const auto lo = bytes[static_cast<std::size_t>(2 * i)];
        const auto hi = bytes[static_cast<std::size_t>(2 * i + 1)];
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        buffer.channel(0)[i] = static_cast<float>(value) / 32768.0f;
    }
    buffer.frameLength = frames;
    return buffer;
}

}  // namespace vexa::audio
