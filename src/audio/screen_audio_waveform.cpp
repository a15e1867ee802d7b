/*
 * Repairs and adjusts decoded audio with one tool, the pitch period that `findPeriod` measures at
 * a buffer's end. `receive` and `conceal` share the history, its period and the count of losses: a
 * concealed packet continues the history, and the next real one is cross-faded from the point
 * where that continuation stopped. `stretch` keeps its own running debt of frames and pays it one
 * whole period at a time. Calls must follow playing order, because each result builds on the
 * buffer before it.
 */
#include "audio/screen_audio_waveform.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vexa::audio {

// At 48000 Hz this gives 960 frames a packet and a cross-fade of 240.
ScreenAudioWaveform::ScreenAudioWaveform(PcmFormat format)
    : frames(format.sampleRate / 50), overlap(format.sampleRate / 200), channels(format.channels) {}

int ScreenAudioWaveform::findPeriod(const PcmBuffer& buffer) const {
    const int n = buffer.frameLength;
    const int base = n - overlap;
    const int lowest = frames / 10;
    // The cap at N − W keeps the earlier window inside the buffer. It also bounds `continuation`,
    // which reads back one period plus a fade of at most W: with 600 frames and a period of 360,
    // the fade is 180 and the earliest index 60.
    const int highest = std::min(base, frames / 2);
    const float divisor = static_cast<float>((5 * frames) / 4);
    float best = std::numeric_limits<float>::infinity();
    int bestLag = lowest;
    for (int lag = lowest; lag <= highest; ++lag) {
        float distance = 0;
        for (int c = 0; c < buffer.format.channels; ++c) {
            const float* x = buffer.channel(c);
            for (int k = 0; k < overlap; ++k) {
                const float d = x[base + k] - x[base - lag + k];
                distance += d * d;
            }
        }
        // The factor favours short lags, so a multiple of the true period loses at equal distance:
        // at F = 960, lag 100 weighs 1.083 and lag 200 weighs 1.167.
        const float score = (static_cast<float>(lag) / divisor + 1.0f) * distance;
        if (score < best) {
            best = score;
            bestLag = lag;
        }
    }
    return bestLag;
}

// Needs a history and a period above 0. It repeats the last `p` frames and blends the end of each
// repeat towards the period before. At m = p − 1 the blend is complete and gives s[l − p − 1], so
// the wrap to s[l − p] joins two neighbouring samples.
float ScreenAudioWaveform::continuation(int c, int h) const {
    const float* s = history->channel(c);
    const int l = history->frameLength;
    const int p = period;
    const int x = std::min(overlap, p / 2);
    const int m = h % p;
    float v = s[l - p + m];
    if (m >= p - x) v = v + (s[l - 2 * p + m] - v) * static_cast<float>(m - (p - x) + 1) / static_cast<float>(x);
    const int ramp = frames / 20;
    // Starts exactly on the last sample played and moves to the repeated period over F/20 frames,
    // which avoids a step at the join.
    if (h < ramp) {
        const float t = s[l - 1];
        v = t + static_cast<float>(h) * (v - t) / static_cast<float>(ramp);
    }
    return v;
}

PcmBuffer ScreenAudioWaveform::stretch(PcmBuffer x, int depth, int target, bool low) {
    // The two limits keep the mode from flickering: with target 10 it starts at depth 13, ends at
    // 11, and at 12 stays as it was.
    if (depth >= target + 3) catchingUp = true;
    if (depth <= target + 1) catchingUp = false;
    bool remove;
    if (catchingUp) {
        const int step = depth <= target + 3 ? frames / 40 : (11 * frames + 120) / 240;
        // A debt in the other direction is dropped first. At F = 960 the step is 24 frames a
        // packet, or 44 above target + 3.
        adjustment = std::max(adjustment, 0) + step;
        remove = true;
    } else if (low) {
        adjustment = std::min(adjustment, 0) - frames / 24;
        remove = false;
    } else {
        adjustment = 0;
        return x;
    }
    // No period is shorter than F/10, so a smaller debt cannot pay for one and the search is
    // skipped.
    if (std::abs(adjustment) < frames / 10) return x;
    const int p = findPeriod(x);
    if (std::abs(adjustment) < p) return x;
    const int f = frames;
    const int w = overlap;
    if (remove) {
        const int length = f - p;
        const int m = std::min(f, length) - w;
        for (int c = 0; c < x.format.channels; ++c) {
            float* s = x.channel(c);
            for (int i = 0; i < w; ++i) {
                const int j = m + i;
                // Fades to the samples one period later, reading ahead of what it writes. The last
                // weight is 1, so the packet still ends on its own last sample; a period of 100
                // turns 960 frames into 860, faded over 620 to 859.
                s[j] = s[j] + (s[j + p] - s[j]) * static_cast<float>(i) / static_cast<float>(w - 1);
            }
        }
        x.frameLength = length;
        adjustment -= p;
        return x;
    }
    const int length = f + p;
    auto out = PcmBuffer::make(x.format, length);
    const int m = std::min(f, length) - w;
    for (int c = 0; c < x.format.channels; ++c) {
        const float* s = x.channel(c);
        float* o = out.channel(c);
        std::copy(s, s + m, o);
        std::copy(s + f - p, s + f, o + f);
        for (int i = 0; i < w; ++i) {
            const int j = m + i;
            // Fades to the samples one period earlier and ends on s[f − 1 − p]; the period copied
            // to o + f begins with the very next sample.
            o[j] = s[j] + (s[j - p] - s[j]) * static_cast<float>(i) / static_cast<float>(w - 1);
        }
    }
    out.frameLength = length;
    adjustment += p;
    return out;
}

PcmBuffer ScreenAudioWaveform::receive(PcmBuffer x, int depth, bool reset, int target, bool low) {
    if (reset) {
        adjustment = 0;
        catchingUp = false;
    }
    const bool fromSilence = !history;
    // History is gone after two losses, so this covers a single loss or a reset; the gain of 0.65
    // is where the first concealed packet ended.
    const bool fromHistory = history && (reset || losses > 0);
    if (fromSilence || fromHistory) {
        if (fromHistory && period == 0) period = findPeriod(*history);
        const float gain = losses == 1 ? 0.65f : 1.0f;
        const int w = std::min(overlap, x.frameLength);
        for (int c = 0; c < x.format.channels; ++c) {
            float* s = x.channel(c);
            for (int i = 0; i < w; ++i) {
                const float rise = static_cast<float>(i) / static_cast<float>(overlap - 1);
                const float v = fromHistory ? continuation(c, losses * frames + i) : 0.0f;
                s[i] = rise * s[i] + (1.0f - rise) * gain * v;
            }
        }
    }
    PcmBuffer out = x.frameLength == frames ? stretch(std::move(x), depth, target, low) : std::move(x);
    // The buffer is kept as played, after any stretch, so its period has to be searched again.
    history = out;
    period = 0;
    losses = 0;
    return out;
}

std::optional<PcmBuffer> ScreenAudioWaveform::conceal() {
    if (!history) return std::nullopt;
    if (period == 0) period = findPeriod(*history);
    auto out = PcmBuffer::make(history->format, frames);
    out.frameLength = frames;
    // The gain falls from 1 to 0.65 over the first packet and from 0.65 to 0 over the second.
    const float g0 = losses == 0 ? 1.0f : 0.65f;
    const float slope = losses == 0 ? -0.35f : -0.65f;
    for (int c = 0; c < out.format.channels; ++c) {
        float* o = out.channel(c);
        for (int i = 0; i < frames; ++i)
            o[i] = (g0 + slope * static_cast<float>(i) / static_cast<float>(frames - 1)) *
                   continuation(c, losses * frames + i);
    }
    if (++losses == 2) history.reset();
    return out;
}

}  // namespace vexa::audio
