#pragma once
// Recording the sound server's default source for the forwarded microphone: float samples at the
// source's own rate and channels, each block with its place on the source's sample count. The count
// follows the frames delivered, and jumps ahead when the clock shows that more than 100 ms more went by
// (a suspended source), so that a gap shows in the times. Subscription callbacks keep whether the route
// changed: another default source, the recorded source removed, or the stream leaving READY.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vexa::platform::audio {

class PulseConnection;

class MicrophoneRecording {
public:
    struct Source {
        std::string name;
        std::string description;
        bool monitor = false;
        int rate = 0;
        int channels = 0;
    };
    enum class StartResult { started, accessDenied, failed };
    // On the sound server's thread.
    using Samples = std::function<void(const float* interleaved, int frames, int rate, int channels, std::int64_t sampleTime)>;

    // Throws AudioError when no server answers.
    explicit MicrophoneRecording(const std::string& server = {});
    ~MicrophoneRecording();
    MicrophoneRecording(const MicrophoneRecording&) = delete;
    MicrophoneRecording& operator=(const MicrophoneRecording&) = delete;

    std::optional<Source> defaultSource();
    StartResult start(const Source& source, Samples samples);
    // Any thread.
    bool routeChanged() const { return routeChanged_.load(); }
    void stop();

private:
    struct State;
    std::unique_ptr<PulseConnection> connection_;
    std::shared_ptr<State> state_;
    std::atomic<bool> routeChanged_{false};
};

}  // namespace vexa::platform::audio
