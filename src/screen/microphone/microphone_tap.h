#pragma once
// The viewer's microphone audio between the capture thread and the packets that go to the host.
//
// `ScreenMicrophoneTap` receives each captured buffer on the capture thread, places it on a time line of
// 20 ms packet slots (50 per second since the first buffer) and hands a copy to a stream that keeps the
// newest 12 unread chunks. A gap in the buffers' sample times larger than the tolerance moves the time
// line on by the missing time, so a suspended input shows up as a jump in the slots. A buffer without a
// time (or at another rate) cannot be checked, and the next one cannot be either.
//
// `ScreenMicrophonePacketizer` turns chunks in one source format into packets: the channels averaged,
// resampled to 16 kHz by a streaming resampler whose state carries over from chunk to chunk, 16-bit
// signed little-endian, cut into 640-byte packets (320 samples, 20 ms). Fewer than 640 bytes wait for
// the next chunk.
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/audio/resampler.h"
#include "screen/microphone/microphone_wire.h"

namespace vexa::screen {

using platform::audio::PcmBuffer;
using platform::audio::PcmFormat;

inline constexpr int kMicrophonePacketRate = 16000;

// Why a microphone capture cannot start or stopped; the code is the case's position.
enum class MicrophoneFailure { permissionDenied = 0, busy = 1, unsafeInput = 2, routeChanged = 3, unavailable = 4 };
const char* microphoneFailureName(MicrophoneFailure failure);

class MicrophoneCaptureError : public std::runtime_error {
public:
    explicit MicrophoneCaptureError(MicrophoneFailure failure)
        : std::runtime_error(microphoneFailureName(failure)), failure_(failure) {}
    MicrophoneFailure failure() const { return failure_; }
    int code() const { return static_cast<int>(failure_); }

private:
    MicrophoneFailure failure_;
};

// Where a buffer's first frame lies on the input's own sample count.
struct MicrophoneAudioTime {
    std::int64_t sampleTime = 0;
    double sampleRate = 0;
};

struct MicrophoneChunk {
    PcmBuffer buffer;
    double start = 0;  // slot of its first frame
    double end = 0;    // slot after its last frame
    Duration capturedAt{};
};

// Written from any thread, read by one task on the main thread.
class MicrophoneChunkStream : public std::enable_shared_from_this<MicrophoneChunkStream> {
public:
    static constexpr std::size_t newest = 12;
    void yield(MicrophoneChunk chunk);  // dropped once finished; the oldest unread goes past `newest`
    void finish();
    bool finished() const;
    // The next chunk; none once finished (what was buffered is dropped with the finish).
    SuspendWith<std::optional<MicrophoneChunk>> next();

private:
    mutable std::mutex mutex_;  // guards everything below
    std::deque<MicrophoneChunk> buffered_;
    bool finished_ = false;
    std::optional<Resolver<std::optional<MicrophoneChunk>>> waiter_;
};

class ScreenMicrophoneTap {
public:
    explicit ScreenMicrophoneTap(std::shared_ptr<MicrophoneChunkStream> chunks = std::make_shared<MicrophoneChunkStream>())
        : chunks_(std::move(chunks)) {}
    // Capture thread only. `tolerance` is in samples; `capturedAt` on the continuous clock.
    void receive(const PcmBuffer& buffer, std::optional<MicrophoneAudioTime> time, std::int64_t tolerance,
                 Duration capturedAt);
    const std::shared_ptr<MicrophoneChunkStream>& chunks() const { return chunks_; }
    double position() const { return position_; }

private:
    std::shared_ptr<MicrophoneChunkStream> chunks_;
    double position_ = 0;
    std::optional<std::int64_t> nextSampleTime_;
    double sampleRate_ = 0;
};

class ScreenMicrophonePacketizer {
public:
    // Throws MicrophoneCaptureError(unavailable) for a rate not above 0, no channels or no converter.
    explicit ScreenMicrophonePacketizer(PcmFormat format);
    const PcmFormat& format() const { return format_; }
    // The finished packets for one more buffer in `format()`; throws MicrophoneCaptureError(unavailable)
    // when the converter fails or the buffer is in another format.
    std::vector<std::vector<std::uint8_t>> packets(const PcmBuffer& buffer);
    std::size_t pendingBytes() const { return pending_.size(); }

private:
    PcmFormat format_;
    std::unique_ptr<platform::audio::StreamResampler> resampler_;  // none when already at 16 kHz
    std::vector<std::uint8_t> pending_;
    std::vector<float> mono_;
    std::vector<float> converted_;
};

}  // namespace vexa::screen
