#pragma once
// A sound server of a test's own: PulseAudio with one null output ("null", its monitor "null.monitor")
// on a socket in a private folder of $XDG_RUNTIME_DIR, up once `pactl info` answers. With `exportServer`,
// PULSE_SERVER points at it while it lives.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vexa::platform::audio::testing {

class PrivateSoundServer {
public:
    // Nothing when pulseaudio is missing, there is no runtime folder, or the server does not come up.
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
// Plays a file of interleaved float, 48 kHz stereo, into the server's default output; its pid, or -1.
pid_t playRaw(const std::string& server, const std::string& path, const std::string& folder);
// Records the monitor of the server's null output into `path` (interleaved float, 48 kHz stereo) with parec.
pid_t recordOutput(const std::string& server, const std::string& path, const std::string& folder);
// Mean power of one frequency in the last `frames` frames of such a recording (its left channel).
double tonePower(const std::string& path, double hertz, std::size_t frames = 48000);
// The same for each run of `frames` from the start, the last possibly shorter: where a sound stopped or
// began.
std::vector<double> tonePowers(const std::string& path, double hertz, std::size_t frames = 12000);
// Asks the process to end (an interrupt, on which a recorder writes out what it holds), then waits for it.
void endProcess(pid_t pid, bool kill = true);

}  // namespace vexa::platform::audio::testing
