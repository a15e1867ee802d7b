#pragma once
// The host's system audio for one display, as numbered Opus packets handed one at a time to an
// asynchronous packet handler on the main thread. This application's own sound is always left out, and
// so is that of every registered excluded process (the sound server's recording switches to one stream
// per other application while one of them plays). Every failure after the start reaches the failure
// handler of that start, after the capture stopped.
//
// Each start carries a generation; a stop renews it, and every task and handler of an older start does
// nothing once it differs. Main thread only; recorded audio is encoded on the packet source's queue.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sys/types.h>

#include "audio/screen_audio_output.h"
#include "base/task.h"
#include "platform/audio/system_audio.h"

namespace vexa::audio {

class ScreenSystemAudioCapture : public std::enable_shared_from_this<ScreenSystemAudioCapture> {
public:
    using PacketHandler = std::function<Task<void>(ScreenAudioPacket)>;
    using FailureHandler = std::function<void(std::exception_ptr)>;
    struct Environment {
        std::shared_ptr<platform::audio::SystemAudio> audio;
        // Whether the display may be captured now.
        std::function<bool(std::uint32_t)> displayExists;
    };

    static std::shared_ptr<ScreenSystemAudioCapture> create(Environment environment);
    ~ScreenSystemAudioCapture();

    // Returns once recording runs and delivery has begun. Fails with ScreenAudioFailure(unavailable)
    // for an unknown display, the sound server's AudioError, or CancellationError when a stop overtook
    // it (whose recording is stopped again).
    Task<void> start(std::uint32_t displayID, PacketHandler packets, FailureHandler failed);
    // Ends everything of the current start at once; safe at any time, also repeatedly.
    void stop();
    std::optional<std::uint32_t> displayID() const { return displayID_; }

    // Processes whose sound is never captured; every running capture follows a change at once.
    static void addExcludedProcess(pid_t pid);
    static void removeExcludedProcess(pid_t pid);
    static const std::set<pid_t>& excludedProcessIDs();

private:
    explicit ScreenSystemAudioCapture(Environment environment) : environment_(std::move(environment)) {}
    static Task<void> run(std::weak_ptr<ScreenSystemAudioCapture> weak, std::uint32_t displayID, PacketHandler packets,
                          FailureHandler failed);
    static Task<void> deliver(std::weak_ptr<ScreenSystemAudioCapture> weak, std::uint64_t generation,
                              std::shared_ptr<ScreenAudioPacketStream> stream, PacketHandler packets,
                              FailureHandler failed);

    Environment environment_;
    std::uint64_t generation_ = 0;
    std::optional<std::uint32_t> displayID_;
    std::shared_ptr<ScreenAudioOutput> output_;
    std::unique_ptr<platform::audio::SystemAudioRecording> recording_;
    TaskHandle delivery_;
};

}  // namespace vexa::audio
