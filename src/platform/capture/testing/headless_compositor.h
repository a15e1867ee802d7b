#pragma once
// A headless GNOME compositor for the Wayland desktop tests, with everything of its own: a session bus, a
// PipeWire daemon with its session manager, and the compositor with one virtual monitor, all under a
// private folder of $XDG_RUNTIME_DIR. PipeWire clients of this process reach its daemon while it lives.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexa::platform::capture::testing {

// A program of the test's own on the compositor; its standard output is read line by line.
class WaylandClient {
public:
    ~WaylandClient();
    // Waits until a line satisfies `match` (lines read before count too); the line, or empty.
    std::string waitForLine(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds wait);
    std::vector<std::string> lines() const;
    void clearLines();
    pid_t pid() const { return pid_; }

private:
    friend class HeadlessCompositor;
    pid_t pid_ = -1;
    int output_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class HeadlessCompositor {
public:
    // Nothing, with what failed in `why`, when any piece does not come up. `settings` are more lines of
    // the desktop's settings keyfile ("[org/gnome/mutter]" …).
    static std::unique_ptr<HeadlessCompositor> start(int width, int height, std::string& why,
                                                     const std::string& settings = {});
    // Sets the one monitor's scale through the compositor's display configuration; false when refused.
    bool setMonitorScale(double scale);
    ~HeadlessCompositor();

    const std::string& busAddress() const { return busAddress_; }
    const std::string& waylandDisplay() const { return waylandDisplay_; }
    const std::string& runtimeDir() const { return runtimeDir_; }
    // The environment a program on this desktop runs with (`name=value`).
    std::vector<std::string> environment() const;
    // Starts `program` on the compositor; none when it cannot start.
    std::unique_ptr<WaylandClient> launch(const std::vector<std::string>& argv);
    // Ends the compositor alone, as a crash would.
    void stopCompositor();

private:
    HeadlessCompositor() = default;
    // `more`: variables for this program alone, beside environment().
    pid_t spawn(const std::vector<std::string>& argv, int output, const std::string& log,
                const std::vector<std::string>& more = {});

    std::string runtimeDir_;
    std::string busAddress_;
    std::string waylandDisplay_ = "vexa-wayland-0";
    pid_t compositor_ = -1;
    std::vector<pid_t> children_;  // started in this order, ended in reverse
    std::string previousPipeWireDir_;
    bool hadPipeWireDir_ = false;
};

// Sets an environment variable while it lives (the session's bus, its Wayland display).
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// The test client drawing four solid quarters and reporting its input (built beside the tests).
std::string patternClientPath();

}  // namespace vexa::platform::capture::testing
