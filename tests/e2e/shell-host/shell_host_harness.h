// Drives the real vexa-shell through pipes: writes frames, reads and checks its frames, waits for its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shellhost_e2e {

using namespace std::chrono_literals;

// Generous: a stuck program fails the test instead of hanging it.
constexpr std::chrono::milliseconds patience = 20s;

std::string frame(char type, std::string_view payload);
std::string frame_header(char type, uint32_t length);
std::string window_size(unsigned columns, unsigned rows);
std::string window_size(unsigned columns, unsigned rows, unsigned width, unsigned height);

std::string vexa_shell_path();
std::string probe_path();

// The file name of the executable a shell path leads to (/bin/sh -> dash on Debian).
std::string executable_name(const std::string& path);

// Alive: exists and is not a zombie.
bool process_alive(pid_t pid);
// A killed process leaves the run queue a moment after kill() returns; wait a bounded time for it.
bool process_ends(pid_t pid);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct Frame {
    char type;
    std::string payload;
};

struct HostOptions {
    std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
    std::optional<uid_t> user;             // run as this real and effective user (needs root)
    std::string directory;                 // working directory; empty keeps the test's
    std::string program;                   // empty: the built vexa-shell
    std::vector<int> inherited;            // descriptor numbers the program inherits open (/dev/null)
};

// The environment a test starts from: a throw-away HOME so no personal shell start-up file is read.
std::vector<std::string> clean_environment(const TempDir& home, const std::string& shell);

class ShellHost {
public:
    explicit ShellHost(const HostOptions& options);
    ~ShellHost();
    ShellHost(const ShellHost&) = delete;
    ShellHost& operator=(const ShellHost&) = delete;

    pid_t pid() const { return pid_; }

    // Blocking write of raw bytes to the program's standard input; false once the program is gone.
    bool write(std::string_view bytes);
    bool send(char type, std::string_view payload) { return write(frame(type, payload)); }
    bool open(unsigned columns = 80, unsigned rows = 24) { return send('O', window_size(columns, rows)); }
    bool type(std::string_view text) { return send('I', text); }
    void close_input();

    // Reads whatever the program has written so far, without blocking.
    void poll_output();
    // Reads until done() holds; false when the deadline passes or the output ends first.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline = patience);
    bool wait_for_output(std::string_view text, size_t from = 0);
    bool wait_for_title(std::string_view title);

    // Runs `echo` of a shell expression and returns its value: the words around the value are split
    // with quotes so the echoed command line never matches.
    std::optional<std::string> query(const std::string& expression);
    // Shell-side synchronisation: returns once the shell has run everything typed so far.
    bool sync() { return query("ok").has_value(); }

    // Waits for the exit (reading all output meanwhile); nothing when it does not come in time.
    std::optional<int> wait_exit(std::chrono::milliseconds deadline = patience);

    const std::vector<Frame>& frames() const { return frames_; }
    std::string output() const;  // all "D" payloads in order
    std::vector<std::string> titles() const;
    size_t exit_frames() const;
    bool output_closed() const { return output_closed_; }

private:
    void parse();
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool output_closed_ = false;
    std::optional<int> status_;
    std::string raw_;
    size_t parsed_ = 0;
    std::vector<Frame> frames_;
    std::string text_;  // "D" payloads joined
    int queries_ = 0;
};

}  // namespace shellhost_e2e
