/*
 * Starts a private PulseAudio daemon for tests, plays and records through its command-line
 * clients, and measures recordings. Programs are spawned with their output sent to files in the
 * server's folder, so callers get a pid and later end it with `endProcess`. Recordings are raw
 * float files from which the power of one frequency is computed. The server object owns the
 * daemon, the folder and the changed PULSE_SERVER, and undoes all three when destroyed, so clients
 * should be ended before it.
 */
#include "platform/audio/testing/private_sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace vexa::platform::audio::testing {

namespace {

// Standard output to `out` (or `standardOutput` when given), standard error to `out`.
pid_t spawnArgs(const std::vector<std::string>& args, const std::string& out, const std::string& standardOutput = {}) {
    // The pointers refer into `args`, which must stay unchanged until the spawn below has
    // returned. The closing null ends the list.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both outputs may name the same file; opened for appending, neither overwrites what the other
    // wrote.
    posix_spawn_file_actions_addopen(&actions, 1, (standardOutput.empty() ? out : standardOutput).c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    // The spawn reports failure by its return value. The program is looked up in PATH and inherits
    // this process's environment.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int runQuietly(const std::vector<std::string>& args, const std::string& out) {
    const auto pid = spawnArgs(args, out);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code and counts as -1, like one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::unique_ptr<PrivateSoundServer> PrivateSoundServer::start(bool exportServer) {
    // The server's socket is this user's: in the runtime folder, never the shared temporary one.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return nullptr;
    std::string pattern = std::string(runtime) + "/vexa-sound-XXXXXX";
    // Replaces the X's in `pattern` in place, so from here on it is the real folder's path.
    if (!mkdtemp(pattern.data())) return nullptr;
    // From here each early return destroys this object, which ends the daemon if it was started
    // and removes the folder.
    auto server = std::unique_ptr<PrivateSoundServer>(new PrivateSoundServer());
    server->folder_ = pattern;
    server->address_ = "unix:" + pattern + "/native";
    const auto log = pattern + "/server.log";
    // The daemon keeps its state and cookie under HOME and XDG_RUNTIME_DIR: both in the private folder.
    // Off the session bus (and the X display that leads to it): a second server there finds its name taken.
    server->pid_ = spawnArgs({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY", "HOME=" + pattern, "XDG_RUNTIME_DIR=" + pattern, "XDG_CONFIG_HOME=" + pattern,
                              "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                              "--disallow-exit", "-L",
                              "module-native-protocol-unix auth-anonymous=1 socket=" + pattern + "/native", "-L",
                              "module-null-sink"},
                             log);
    // The pid is that of `env`, which then becomes the daemon. A missing pulseaudio therefore does
    // not show here but as a server that never answers below.
    if (server->pid_ < 0) return nullptr;
    bool up = false;
    // Up to 200 tries with 25 ms between them: at least 5 seconds, plus the time pactl itself
    // takes, before giving up.
    for (int i = 0; i < 200 && !up; ++i) {
        up = runQuietly({"pactl", "--server=" + server->address_, "info"}, pattern + "/pactl.log") == 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!up) return nullptr;
    if (exportServer) {
        // Whether the variable existed is kept apart from its value, so that an empty one is
        // restored as empty and an absent one is removed again.
        if (const char* previous = std::getenv("PULSE_SERVER")) {
            server->hadPrevious_ = true;
            server->previous_ = previous;
        }
        setenv("PULSE_SERVER", server->address_.c_str(), 1);
        server->exported_ = true;
    }
    return server;
}

PrivateSoundServer::~PrivateSoundServer() {
    if (exported_) {
        if (hadPrevious_) setenv("PULSE_SERVER", previous_.c_str(), 1);
        else unsetenv("PULSE_SERVER");
    }
    // The daemon must be gone before its folder is removed, or it could still write there.
    if (pid_ > 0) endProcess(pid_);
    std::error_code ignored;
    // The form with an error code is used because a destructor must not throw.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

pid_t playTone(const std::string& server, double hertz, double seconds, const std::string& folder) {
    const auto path = folder + "/tone-" + std::to_string(static_cast<int>(hertz)) + ".raw";
    {
        // The enclosing block closes the file, and so writes it out, before pacat opens it. Thirty
        // seconds are 1440000 frames of 8 bytes.
        std::ofstream file(path, std::ios::binary);
        const int frames = static_cast<int>(48000 * seconds);
        for (int i = 0; i < frames; ++i) {
            const auto v = static_cast<float>(0.5 * std::sin(2 * M_PI * hertz * i / 48000.0));
            file.write(reinterpret_cast<const char*>(&v), sizeof v);
            // The same sample again, for the right channel.
            file.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    return playRaw(server, path, folder);
}

pid_t playRaw(const std::string& server, const std::string& path, const std::string& folder) {
    return spawnArgs({"pacat", "--server=" + server, "--playback", "--raw", "--format=float32le", "--rate=48000",
                      "--channels=2", "--latency-msec=20", path},
                     folder + "/pacat.log");
}

pid_t recordOutput(const std::string& server, const std::string& path, const std::string& folder) {
    // Given a file name, parec writes nothing until it ends; its standard output is written as it records.
    return spawnArgs({"parec", "--server=" + server, "--device=null.monitor", "--raw", "--format=float32le",
                      "--rate=48000", "--channels=2", "--latency-msec=20"},
                     folder + "/parec.log", path);
}

namespace {

// The left channel of such a recording.
std::vector<float> leftChannel(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(file.tellg());
    file.seekg(0);
    // A recording still being written can end inside a frame; both divisions round the rest away.
    // 8006 bytes give 2001 floats and 1000 left samples.
    std::vector<float> all(size / sizeof(float));
    file.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size() * sizeof(float)));
    std::vector<float> left(all.size() / 2);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = all[2 * i];
    return left;
}

// Goertzel's power of one frequency over samples [first, last).
double powerOf(const std::vector<float>& samples, std::size_t first, std::size_t last, double hertz) {
    const double w = 2 * M_PI * hertz / 48000.0;
    double s1 = 0, s2 = 0;
    for (std::size_t i = first; i < last; ++i) {
        const double v = samples[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = v;
    }
    const double n = double(std::max<std::size_t>(last - first, 1));
    // A steady sine of amplitude 0.5 gives about 0.0625, whatever the length of the range.
    return (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / (n * n);
}

}  // namespace

double tonePower(const std::string& path, double hertz, std::size_t frames) {
    const auto left = leftChannel(path);
    // A recording shorter than `frames` is measured whole.
    return powerOf(left, left.size() > frames ? left.size() - frames : 0, left.size(), hertz);
}

std::vector<double> tonePowers(const std::string& path, double hertz, std::size_t frames) {
    const auto left = leftChannel(path);
    std::vector<double> powers;
    // A zero `frames` would never advance, so it gives an empty list. 30000 samples in runs of
    // 12000 start at 0, 12000 and 24000, the last run being 6000 long.
    for (std::size_t first = 0; frames > 0 && first < left.size(); first += frames)
        powers.push_back(powerOf(left, first, std::min(first + frames, left.size()), hertz));
    return powers;
}

void endProcess(pid_t pid, bool kill) {
    // A failed spawn gives -1, which kill and waitpid would take to mean many processes and any
    // child, not one.
    if (pid <= 0) return;
    // The parameter hides the function of the same name, hence the `::`. Without the signal, this
    // waits for the process to end by itself.
    if (kill) ::kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace vexa::platform::audio::testing
