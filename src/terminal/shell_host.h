#pragma once
// The application's client of `vexa-shell`: starts the program from the app's helper folder with the
// shell's environment, writes open/resize/input frames to its standard input and reads data/title/exit
// frames from its standard output, all on the GLib main loop with non-blocking descriptors.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/setting_key.h"
#include "base/user_defaults.h"

namespace vexa::terminal {

// Whether a local shell finds the command-line tool on its PATH: only a stored false keeps it off.
inline constexpr SettingKey<bool> kAddCommandToPathKey{"mac.terminal.addCommandToPath", true};

enum class ShellHostFailure {
    alreadyRunning,
    helperMissing,
    inputClosed,
    dimensionsInvalid,
    shellStartFailed,
    inputUnavailable,
    closedState,
    inputQueueFull,
};

class ShellHostError : public CaseError<ShellHostFailure> {
public:
    explicit ShellHostError(ShellHostFailure which);
};

using Environment = std::map<std::string, std::string>;

class ShellHost : public std::enable_shared_from_this<ShellHost> {
public:
    enum class FrameType : std::uint8_t { open = 'O', input = 'I', resize = 'R', data = 'D', title = 'T', exit = 'E' };

    struct ExitCause {
        enum class Kind { shellExit, failure };
        Kind kind = Kind::failure;
        std::string key;
        bool operator==(const ExitCause&) const = default;
    };

    static constexpr std::size_t kInputCap = 4 * 1024 * 1024;
    static constexpr std::size_t kMaximumPayload = 16384;

    static std::shared_ptr<ShellHost> create();
    ~ShellHost();
    ShellHost(const ShellHost&) = delete;
    ShellHost& operator=(const ShellHost&) = delete;

    bool isReady() const { return isReady_; }
    bool sixelEnabled() const { return sixelEnabled_; }
    bool terminalOpen() const { return terminalOpen_; }
    void setTerminalOpen(bool open) { terminalOpen_ = open; }
    bool outputPaused() const { return outputPaused_; }
    bool hasProcess() const { return static_cast<bool>(process_); }
    pid_t processID() const;
    // Bytes queued or in flight towards the program.
    std::size_t queuedInputBytes() const { return writingBytes_ + pendingInput_.size(); }

    std::function<void(const Bytes&)> onOutput;
    std::function<void(const std::string&)> onTitle;
    std::function<void(const ExitCause&)> onExit;

    // Throws ShellHostError, SystemError or the spawn failure (as KeyedError-free runtime_error).
    void start(const std::filesystem::path& directory, const std::optional<Environment>& environment, bool inlineImages,
               const UserDefaults& defaults, const std::optional<Uuid>& tabID);

    // Queues one frame. Throws "terminal.input.closed" without an input side, and
    // "terminal.input.queue.full" for a frame that would bring the bytes queued and in flight over 4 MiB
    // (nothing of it is queued: a shell must not get part of what was typed).
    void send(FrameType type, const Bytes& payload);
    static Bytes dimensionPayload(long columns, long rows, std::optional<std::pair<double, double>> pixels);

    void setOutputPaused(bool paused);
    void stop();

    std::optional<std::string> currentDirectory() const;
    static std::string shellName(const std::optional<Environment>& environment = std::nullopt);
    static std::optional<std::string> cleanProcessName(std::string_view text);

    // The environment the shell would get (the start's environment step), and whether sixel is on.
    // `appIdentifier` is the app's own (bundleIdentifier()).
    static Environment buildEnvironment(const std::optional<Environment>& environment, bool inlineImages,
                                        const UserDefaults& defaults, const std::optional<Uuid>& tabID,
                                        bool& sixelEnabled, const std::string& appIdentifier);
    static std::optional<std::string> preferredLocale(const Environment& environment);

    // The helper folder, <app folder>/../libexec/vexa, unless overridden (tests): vexa-shell and the
    // command-line tool, which is also called vexa and so cannot sit beside the app.
    static std::filesystem::path helperDirectory();
    static void setHelperDirectoryOverride(std::optional<std::filesystem::path> directory);
    // The terminfo folder shipped with the app (share/vexa/terminfo).
    static std::filesystem::path terminfoDirectory();

private:
    ShellHost() = default;
    struct Process;

    void pumpInput();
    void drainInput();
    void pumpOutput();
    void parseFrames(std::uint64_t channel);
    void closeChannels();
    static int onInputWritable(int fd, unsigned condition, void* self);
    static int onOutputReadable(int fd, unsigned condition, void* self);

    bool isReady_ = false;
    bool sixelEnabled_ = false;
    std::shared_ptr<Process> process_;
    int inputFd_ = -1;
    int outputFd_ = -1;
    unsigned inputSource_ = 0;
    unsigned outputSource_ = 0;
    std::uint64_t inputChannel_ = 0;   // 0: no input channel
    std::uint64_t outputChannel_ = 0;  // 0: no output channel
    std::uint64_t nextChannel_ = 0;
    Bytes pendingInput_;
    Bytes writing_;
    std::size_t writingBytes_ = 0;
    std::size_t writtenOfCurrent_ = 0;
    Bytes received_;
    bool terminalOpen_ = false;
    bool outputPaused_ = false;
    bool pumpingOutput_ = false;
    bool readInFlight_ = false;
    std::optional<std::string> readFailure_;
};

}  // namespace vexa::terminal
