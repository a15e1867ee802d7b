#pragma once
// Linear PCM as both ends of screen audio hold it: 32-bit float, one sample vector per channel.
#include <cstdint>
#include <vector>

namespace vexa::platform::audio {

struct PcmFormat {
    int sampleRate = 48000;
    int channels = 2;
    bool operator==(const PcmFormat&) const = default;
};

// `frameLength` of `capacity` frames are valid; each channel vector holds `capacity` samples.
struct PcmBuffer {
    PcmFormat format;
    int capacity = 0;
    int frameLength = 0;
    std::vector<std::vector<float>> samples;

    static PcmBuffer make(PcmFormat format, int capacity) {
        PcmBuffer b{format, capacity, 0, {}};
        b.samples.assign(static_cast<std::size_t>(format.channels), std::vector<float>(static_cast<std::size_t>(capacity)));
        return b;
    }
    float* channel(int c) { return samples[static_cast<std::size_t>(c)].data(); }
    const float* channel(int c) const { return samples[static_cast<std::size_t>(c)].data(); }
};

}  // namespace vexa::platform::audio
