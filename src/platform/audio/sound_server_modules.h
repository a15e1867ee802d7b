#pragma once
// The sound server's module table and sources, as the forwarded microphone needs them: load and unload
// modules, list what is loaded, and look a source up. Every call blocks until the server answered and may
// be made from any thread (each object holds one connection on a loop of its own).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa::platform::audio {

class PulseConnection;

class SoundServerModules {
public:
    struct Module {
        std::uint32_t index = 0;
        std::string name;
        std::string argument;
    };
    struct Source {
        std::uint32_t index = 0;
        std::string name;
        std::string description;
        int channels = 0;
        std::optional<std::uint32_t> ownerModule;
        bool monitor = false;  // a sink's monitor
    };
    enum class LoadFailure { refused, accessDenied, connection };
    struct LoadResult {
        std::optional<std::uint32_t> index;
        LoadFailure failure = LoadFailure::refused;
    };

    // Throws AudioError when no server answers (`server`, else $PULSE_SERVER or the default one).
    explicit SoundServerModules(const std::string& clientName = "VEXA", const std::string& server = {});
    ~SoundServerModules();
    SoundServerModules(const SoundServerModules&) = delete;
    SoundServerModules& operator=(const SoundServerModules&) = delete;

    LoadResult load(const std::string& name, const std::string& argument);
    // False when the server refused (also when no such module is loaded) or the connection is gone.
    bool unload(std::uint32_t index);
    // None when the connection failed.
    std::optional<std::vector<Module>> modules();
    std::optional<Source> source(const std::string& name);
    // The connection to the server still works.
    bool connected() const;
    // Keeps a recording of `source` open that asks for `milliseconds` of latency and drops what it
    // reads. A null output whose only reader is a remap source otherwise renders in blocks of seconds,
    // as nothing asks it for less. False when the stream cannot be opened.
    bool holdLatency(const std::string& source, int milliseconds);
    // Suspends the output and resumes it, which restarts its clock: a null output loaded with no reader
    // has already rendered a block of seconds ahead, and would report that as its latency.
    bool restartOutput(const std::string& sink);

private:
    std::unique_ptr<PulseConnection> connection_;
    void* latencyStream_ = nullptr;  // pa_stream
};

// True when a sound server answers at `server` (empty: the user's).
bool soundServerAnswers(const std::string& server = {});

}  // namespace vexa::platform::audio
