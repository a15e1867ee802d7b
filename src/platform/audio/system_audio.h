#pragma once
// Recording what this computer plays. While no stream on the default output belongs to this process or
// to an excluded one, one stream records the default output's monitor; otherwise one stream records
// each other application's stream, and their sound is mixed per 20 ms block. New and ended application
// streams are followed as they come and go.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>

#include "platform/audio/audio_output.h"

namespace vexa::platform::audio {

// Interleaved 32-bit float, 48 kHz stereo, as the recorded blocks arrive.
inline constexpr PcmFormat recordedFormat{48000, 2};

class SystemAudioRecording {
public:
    virtual ~SystemAudioRecording() = default;
    // Re-evaluates the mode and the recorded streams for a new set of excluded processes.
    virtual void setExcluded(std::set<pid_t> excluded) = 0;
    // Ends recording; no handler runs once it returns.
    virtual void stop() = 0;
};

class SystemAudio {
public:
    struct Handlers {
        // On the sound server's thread: `frames` interleaved frames in `recordedFormat`.
        std::function<void(const float* interleaved, int frames)> samples;
        // On the sound server's thread, at most once: the server ended recording.
        std::function<void(const std::string& reason)> failed;
    };
    virtual ~SystemAudio() = default;
    // Blocks until recording runs; throws AudioError when the server or its default output is missing.
    // This process's own streams are always left out.
    virtual std::unique_ptr<SystemAudioRecording> start(std::set<pid_t> excluded, Handlers handlers) = 0;
};

// Recording from the sound server at `server`; empty: the user's ($PULSE_SERVER or the default one).
std::shared_ptr<SystemAudio> makeSoundServerRecorder(std::string clientName = "VEXA", std::string server = {});

}  // namespace vexa::platform::audio
