#pragma once
// Playing PCM on this computer's sound server: an engine owns one output stream, and its node is fed
// buffers one after the other, as a player node of an audio graph is.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/audio/pcm_buffer.h"

namespace vexa::platform::audio {

class AudioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every method may be called from any thread.
class AudioPlayerNode {
public:
    virtual ~AudioPlayerNode() = default;
    // The engine's stream is open and ready to render.
    virtual bool engineRunning() const = 0;
    virtual bool isPlaying() const = 0;
    // Frames rendered since `play`; none while not playing or before the server reported a position.
    virtual std::optional<std::int64_t> sampleTime() const = 0;
    // Queues the buffer's frames behind those already scheduled. `rendered` runs once on another thread
    // when the server has played them, or is dropped when the node stops first.
    virtual void schedule(const PcmBuffer& buffer, std::function<void()> rendered) = 0;
    virtual void play() = 0;
    // Stops playing and forgets what was scheduled; the node stays stopped.
    virtual void stopPlaying() = 0;
};

class AudioEngine {
public:
    virtual ~AudioEngine() = default;
    // Opens the stream in `format`, silent until the node plays. Throws AudioError when the sound
    // server cannot be reached or refuses the stream.
    virtual void start(PcmFormat format) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual std::shared_ptr<AudioPlayerNode> node() = 0;
};

// The engine on the sound server at `server`; empty: the user's ($PULSE_SERVER or the default one).
// It plays into the output named `device`, or the server's default output when empty.
std::unique_ptr<AudioEngine> makeSoundServerEngine(std::string clientName = "VEXA", std::string server = {},
                                                   std::string device = {});

}  // namespace vexa::platform::audio
