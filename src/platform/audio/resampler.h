#pragma once
// A streaming sample-rate converter for one channel of float samples. It keeps its filter state between
// calls, so a stream fed in pieces converts as if fed whole (less the filter's delay at the start).
#include <memory>
#include <vector>

namespace vexa::platform::audio {

class StreamResampler {
public:
    // None when the rates are not above 0 or no converter can be made for them.
    static std::unique_ptr<StreamResampler> make(double inputRate, double outputRate);
    ~StreamResampler();
    StreamResampler(const StreamResampler&) = delete;
    StreamResampler& operator=(const StreamResampler&) = delete;

    double inputRate() const { return inputRate_; }
    double outputRate() const { return outputRate_; }
    // Appends to `out` what the filter gives for `count` more input samples; false on a converter error
    // (`out` then holds what it gave before).
    bool process(const float* input, std::size_t count, std::vector<float>& out);

private:
    StreamResampler(void* soxr, double inputRate, double outputRate)
        : soxr_(soxr), inputRate_(inputRate), outputRate_(outputRate) {}
    void* soxr_;
    double inputRate_;
    double outputRate_;
};

}  // namespace vexa::platform::audio
