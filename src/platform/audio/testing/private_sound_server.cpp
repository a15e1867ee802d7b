#include "platform/audio/testing/private_sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

pid_t spawnArgs(const std::vector<std::string>& args, const std::string& out) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int runQuietly(const std::vector<std::string>& args, const std::string& out) {
    const auto pid = spawnArgs(args, out);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::unique_ptr<PrivateSoundServer> PrivateSoundServer::start(bool exportServer) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime ? runtime : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/vexa-sound-XXXXXX";
    if (!mkdtemp(pattern.data())) return nullptr;
    auto server = std::unique_ptr<PrivateSoundServer>(new PrivateSoundServer());
    server->folder_ = pattern;
    server->address_ = "unix:" + pattern + "/native";
    const auto log = pattern + "/server.log";
    // The daemon keeps its state and cookie under HOME and XDG_RUNTIME_DIR: both in the private folder.
    server->pid_ = spawnArgs({"env", "HOME=" + pattern, "XDG_RUNTIME_DIR=" + pattern, "XDG_CONFIG_HOME=" + pattern,
                              "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                              "--disallow-exit", "-L",
                              "module-native-protocol-unix auth-anonymous=1 socket=" + pattern + "/native", "-L",
                              "module-null-sink"},
                             log);
    if (server->pid_ < 0) return nullptr;
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = runQuietly({"pactl", "--server=" + server->address_, "info"}, pattern + "/pactl.log") == 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!up) return nullptr;
    if (exportServer) {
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
    if (pid_ > 0) endProcess(pid_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

pid_t playTone(const std::string& server, double hertz, double seconds, const std::string& folder) {
    const auto path = folder + "/tone-" + std::to_string(static_cast<int>(hertz)) + ".raw";
    {
        std::ofstream file(path, std::ios::binary);
        const int frames = static_cast<int>(48000 * seconds);
        for (int i = 0; i < frames; ++i) {
            const auto v = static_cast<float>(0.5 * std::sin(2 * M_PI * hertz * i / 48000.0));
            file.write(reinterpret_cast<const char*>(&v), sizeof v);
            file.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    return spawnArgs({"pacat", "--server=" + server, "--playback", "--raw", "--format=float32le", "--rate=48000",
                      "--channels=2", "--latency-msec=20", path},
                     folder + "/pacat.log");
}

void endProcess(pid_t pid, bool kill) {
    if (pid <= 0) return;
    if (kill) ::kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace vexa::platform::audio::testing
