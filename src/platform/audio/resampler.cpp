/*
 * Wraps a soxr stream for one channel: `make` opens it or returns null, `process` pushes blocks
 * through it and the destructor frees it. One soxr handle serves all calls on an object, so blocks
 * must arrive in stream order.
 */
#include "platform/audio/resampler.h"

#include <soxr.h>

#include <cmath>

namespace vexa::platform::audio {

std::unique_ptr<StreamResampler> StreamResampler::make(double inputRate, double outputRate) {
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate)) return nullptr;
    soxr_error_t error = nullptr;
    const auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Medium quality: a short filter keeps the added delay small for live speech.
    const auto quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_t soxr = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, nullptr);
    if (error || !soxr) {
        if (soxr) soxr_delete(soxr);
        return nullptr;
    }
    return std::unique_ptr<StreamResampler>(new StreamResampler(soxr, inputRate, outputRate));
}

StreamResampler::~StreamResampler() { soxr_delete(static_cast<soxr_t>(soxr_)); }

bool StreamResampler::process(const float* input, std::size_t count, std::vector<float>& out) {
    auto* soxr = static_cast<soxr_t>(soxr_);
    // Room for the converted block plus 64 for samples the filter held back earlier: 480 samples
    // from 48000 to 16000 give 160 + 64 = 224.
    const auto room = static_cast<std::size_t>(std::ceil(static_cast<double>(count) * outputRate_ / inputRate_)) + 64;
    std::size_t consumed = 0;
    while (consumed < count) {
        const auto at = out.size();
        out.resize(at + room);
        std::size_t used = 0, made = 0;
        if (soxr_process(soxr, input + consumed, count - consumed, &used, out.data() + at, room, &made)) {
            out.resize(at);
            return false;
        }
        out.resize(at + made);
        consumed += used;
        // Nothing taken and nothing given would repeat forever, so the loop ends here.
        if (used == 0 && made == 0) break;
    }
    return true;
}

}  // namespace vexa::platform::audio
