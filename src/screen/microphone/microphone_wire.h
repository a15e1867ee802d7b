#pragma once
// What the app and its microphone renderer process share: the names of the sound-server objects and the
// lock, the pipe format between the two, and the renderer's error words.
//
// Base id "<bundle id>.screen-microphone.<uid>". The renderer loads two modules: a null output
// "<base>.sink" (16 kHz mono, described "VEXA Microphone renderer") that only it plays into, and a remap
// source "<base>" of that output's monitor, described "VEXA Microphone": the device other applications
// record from. One renderer per user: it holds an exclusive flock on "<base>.lock" in the runtime folder.
//
// Pipe, app to renderer (standard input): one start byte 1, then frames of 652 bytes in the machine's
// order (little-endian): bytes 0-7 the CLOCK_MONOTONIC_RAW nanoseconds when the app queued the frame,
// 8-11 the packet's sequence number, 12-651 the 640-byte packet. Closing the pipe ends the renderer.
// Renderer to app (standard output): at most one signed 32-bit status word, 0 when "<base>" is ready,
// otherwise a ScreenMicrophoneError value. Exit status 0 when its playback ended by itself, else 1.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::platform::audio {
class SoundServerModules;
}

namespace vexa::screen {

inline constexpr const char* kRendererModeArgument = "--vexa-screen-microphone-renderer";
inline constexpr std::size_t kMicrophonePacketBytes = 640;
inline constexpr std::uint8_t kRendererStartByte = 1;
inline constexpr std::size_t kRendererFrameBytes = 652;
inline constexpr std::uint64_t kRendererFrameMaxAgeNs = 400'000'000;
inline constexpr const char* kMicrophoneDeviceDescription = "VEXA Microphone";
inline constexpr const char* kMicrophoneRendererDescription = "VEXA Microphone renderer";

enum class ScreenMicrophoneError : std::int32_t {
    unavailable = 1,
    busy = 2,
    permission = 3,
    output = 4,
    process = 5,  // kept for its number: no step of this renderer reports it
    muteTap = 6,  // the renderer's private output cannot be made
    tap = 7,      // kept for its number: the public source is made in one step, reported as `aggregate`
    aggregate = 8,
    input = 9,
    timeout = 10,
};

class ScreenMicrophoneFailure : public std::runtime_error {
public:
    explicit ScreenMicrophoneFailure(ScreenMicrophoneError error)
        : std::runtime_error("screen microphone error " + std::to_string(static_cast<int>(error))), error_(error) {}
    ScreenMicrophoneError error() const { return error_; }
    int code() const { return static_cast<int>(error_); }

private:
    ScreenMicrophoneError error_;
};

// "<bundle id>.screen-microphone.<real uid>", computed once.
const std::string& microphoneBaseId();
std::string microphoneSinkName();                 // "<base>.sink"
std::string microphoneRendererLockPath();         // "<runtime folder>/<base>.lock"
std::string microphoneSinkArguments();
std::string microphoneSourceArguments();

std::uint64_t rawMonotonicNanoseconds();
std::vector<std::uint8_t> encodeRendererFrame(std::uint64_t queuedAt, std::uint32_t sequence,
                                              std::span<const std::uint8_t> packet);
struct RendererFrame {
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> packet;
};
// None for anything but 652 bytes, and for a frame `now` - its stamp >= 400 ms old (unsigned difference,
// so a stamp later than `now` is dropped too).
std::optional<RendererFrame> parseRendererFrame(std::span<const std::uint8_t> bytes, std::uint64_t now);

// Unloads every module whose arguments name the base id; true when every unload succeeded (also when
// there was none). Never touches the settings.
bool unloadMicrophoneModules(platform::audio::SoundServerModules& server);

}  // namespace vexa::screen
