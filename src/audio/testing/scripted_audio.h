#pragma once
// Stand-ins for the sound server and the connection, steered by a test: a player node whose position
// the test moves, a system-audio source the test feeds, and a link that records what is sent.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "audio/screen_audio_sender.h"
#include "platform/audio/audio_output.h"
#include "platform/audio/system_audio.h"

namespace vexa::audio::testing {

class ScriptedPlayerNode : public platform::audio::AudioPlayerNode {
public:
    bool engineRunning() const override;
    bool isPlaying() const override;
    std::optional<std::int64_t> sampleTime() const override;
    void schedule(const PcmBuffer& buffer, std::function<void()> rendered) override;
    void play() override;
    void stopPlaying() override;

    void setEngineRunning(bool running);
    // Renders `frames`: completions of the buffers now played run on this thread.
    void render(std::int64_t frames);
    std::vector<PcmBuffer> scheduled() const;
    int plays() const;

private:
    mutable std::mutex mutex_;  // guards everything below
    bool running_ = true;
    bool playing_ = false;
    int plays_ = 0;
    std::int64_t position_ = 0;
    std::int64_t end_ = 0;
    std::vector<PcmBuffer> scheduled_;
    std::vector<std::pair<std::int64_t, std::function<void()>>> pending_;
};

class ScriptedEngine : public platform::audio::AudioEngine {
public:
    explicit ScriptedEngine(bool fails = false) : fails_(fails) {}
    void start(PcmFormat) override;
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }
    std::shared_ptr<platform::audio::AudioPlayerNode> node() override { return node_; }
    std::shared_ptr<ScriptedPlayerNode> scripted() const { return node_; }

private:
    bool fails_;
    bool running_ = false;
    std::shared_ptr<ScriptedPlayerNode> node_ = std::make_shared<ScriptedPlayerNode>();
};

// Every start gives a recording whose handlers the test calls as the server's thread would.
class ScriptedSystemAudio : public platform::audio::SystemAudio {
public:
    struct Recording {
        std::set<pid_t> excluded;
        Handlers handlers;
        bool stopped = false;
    };
    std::unique_ptr<platform::audio::SystemAudioRecording> start(std::set<pid_t> excluded, Handlers handlers) override;
    // The starts so far, oldest first.
    std::vector<std::shared_ptr<Recording>> recordings() const;
    // Feeds `packets` × 960 frames of a tone to the newest recording.
    void feed(int packets);
    bool failStarts = false;

private:
    mutable std::mutex mutex_;  // guards recordings_
    std::vector<std::shared_ptr<Recording>> recordings_;
};

class ScriptedAudioLink : public ScreenAudioLink {
public:
    Task<void> sendPacket(std::vector<std::uint8_t> data, std::uint32_t advance) override;
    Task<void> reportUnavailable() override;
    bool audioRequested() const override { return requested; }

    bool requested = true;
    // The send with this index (from 0) fails.
    std::optional<std::size_t> failingSend;
    std::vector<std::uint32_t> advances;
    int reports = 0;
};

}  // namespace vexa::audio::testing
