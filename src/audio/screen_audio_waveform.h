#pragma once
// The sample-level half of the playout: it keeps the last real buffer played and its pitch period, and
// from them conceals up to two lost packets (the last period repeated under a falling gain), fades a
// real packet in after a loss, a gap or a start, and shortens or lengthens a full packet by one period
// to drain a deep buffer or let a shallow one grow. F frames a packet (sample rate / 50), W frames of
// cross-fade (sample rate / 200); deinterleaved float buffers of the playout's format.
#include <optional>

#include "platform/audio/pcm_buffer.h"

namespace vexa::audio {

using platform::audio::PcmBuffer;
using platform::audio::PcmFormat;

class ScreenAudioWaveform {
public:
    explicit ScreenAudioWaveform(PcmFormat format);

    // The pitch period of the buffer's last W frames, F/10 … min(N − W, F/2); ties keep the shorter.
    int findPeriod(const PcmBuffer& buffer) const;
    // A real packet's buffer at depth `depth` (packets) against `target`: faded in when it follows
    // silence or a loss, stretched when it holds exactly F frames; it becomes the history.
    PcmBuffer receive(PcmBuffer buffer, int depth, bool reset, int target, bool low);
    // One packet made up from the history; none without one. After the second the history is dropped.
    std::optional<PcmBuffer> conceal();
    // Removes or inserts one period of a buffer of exactly F frames when the adjustment owed allows.
    PcmBuffer stretch(PcmBuffer buffer, int depth, int target, bool low);

    int frames;
    int overlap;
    int channels;
    int adjustment = 0;  // frames still to remove (> 0) or to add (< 0)
    bool catchingUp = false;
    std::optional<PcmBuffer> history;
    int period = 0;  // 0: not searched in `history` yet
    int losses = 0;

private:
    // The history continued `h` frames past its end, for channel `c`.
    float continuation(int c, int h) const;
};

}  // namespace vexa::audio
