#pragma once
// A sound server of a test's own: PulseAudio with one null output ("null", its monitor "null.monitor")
// on a socket in a private folder, up once `pactl info` answers. PULSE_SERVER points at it while it lives.
#include <sys/types.h>

#include <memory>
#include <string>

namespace vexa::platform::audio::testing {

class PrivateSoundServer {
public:
    // Nothing when pulseaudio is missing or does not come up.
    static std::unique_ptr<PrivateSoundServer> start(bool exportServer = true);
    ~PrivateSoundServer();
    // "unix:<folder>/native"
    const std::string& address() const { return address_; }
    const std::string& folder() const { return folder_; }

private:
    pid_t pid_ = -1;
    std::string folder_;
    std::string address_;
    std::string previous_;
    bool hadPrevious_ = false;
    bool exported_ = false;
};

// Plays `seconds` of a sine tone of `hertz` into the server's default output with pacat; its pid, or -1.
pid_t playTone(const std::string& server, double hertz, double seconds, const std::string& folder);
// Waits for the process (killing it first when `kill`).
void endProcess(pid_t pid, bool kill = true);

}  // namespace vexa::platform::audio::testing
