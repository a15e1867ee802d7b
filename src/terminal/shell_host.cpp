/*
 * Runs the vexa-shell helper as a child process and exchanges frames with it: a type byte, a
 * four-byte length with the high byte first, then the payload. `start` builds the environment and
 * spawns the helper; `send` queues a frame that pumpInput and drainInput write as the socket
 * allows. In the other direction pumpOutput alternates between parsing what has arrived and
 * waiting for one more read, and hands results to onOutput, onTitle and onExit. Those callbacks
 * may stop or restart the host, so the code compares channel numbers after calling them. `stop`
 * returns all state to that of a host not yet started.
 */
#include "terminal/shell_host.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/app_identity.h"
#include "base/stage_trace.h"
#include "base/error.h"
#include "base/main_loop.h"
#include "base/setting_key.h"
#include "base/strings.h"
#include "protocol/text_rules.h"


namespace vexa::terminal {

namespace {

// Returns a reference to one static value, so the setter and helperDirectory share it.
std::optional<std::filesystem::path>& helperOverride() {
    static std::optional<std::filesystem::path> dir;
    return dir;
}
Environment processEnvironment() {
    Environment env;
    gchar** all = g_get_environ();
    for (gchar** p = all; p && *p; ++p) {
        std::string entry(*p);
        // Split at the first "=", since a value may contain more of them.
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    g_strfreev(all);
    return env;
}
bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    // Adds to the flags already set. On failure errno is left for the caller to report.
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
}  // namespace

namespace {
const char* shellHostKey(ShellHostFailure which) {
    switch (which) {
        case ShellHostFailure::alreadyRunning:
            return "terminal.already.running";
        case ShellHostFailure::helperMissing:
            return "terminal.helper.missing";
        case ShellHostFailure::inputClosed:
            return "terminal.input.closed";
        case ShellHostFailure::dimensionsInvalid:
            return "terminal.dimensions.invalid";
        case ShellHostFailure::shellStartFailed:
            return "terminal.shell.start.failed";
        case ShellHostFailure::inputUnavailable:
            return "terminal.input.unavailable";
        case ShellHostFailure::closedState:
            return "terminal.closed.state";
        case ShellHostFailure::inputQueueFull:
            return "terminal.input.queue.full";
    }
    // Reached only with a value outside the enumerators.
    return "terminal.shell.start.failed";
}
}  // namespace

ShellHostError::ShellHostError(ShellHostFailure which) : CaseError(which, shellHostKey(which)) {}

namespace {

// Run by bash before its first prompt, after every startup file: adds the helper folder again when a
// profile set PATH outright (Debian's /etc/profile does), then replaces its own text in PROMPT_COMMAND with
// ":", so that a startup file that put its own commands before or after it keeps them.
constexpr const char* pathHook =
    "case :\"$PATH\": in *:\"$VEXA_HELPER_FOLDER\":*) ;; *) PATH=\"${PATH:+$PATH:}$VEXA_HELPER_FOLDER\";; esac; "
    "PROMPT_COMMAND=\"${PROMPT_COMMAND/\"$VEXA_PATH_HOOK\"/:}\"; unset VEXA_HELPER_FOLDER VEXA_PATH_HOOK";

// The helper folder goes once at the end of PATH, and bash gets the hook above.
void addHelperFolderToPath(Environment& env, const std::string& helper) {
    // Example with helper "/h": "/a:/h:/b:/h/" becomes "/a:/b:/h". Without a PATH the usual system
    // folders stand in.
    auto it = env.find("PATH");
    std::string path = it != env.end() ? it->second : "/usr/bin:/bin:/usr/sbin:/sbin";
    std::string joined;
    bool first = true;
    std::size_t start = 0;
    while (true) {
        const auto colon = path.find(':', start);
        const std::string piece = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (piece != helper && piece != helper + "/") {
            // `first` is kept apart from joined.empty() because an empty piece is a valid entry:
            // ":/a" must keep its leading colon.
            if (!first) joined += ':';
            joined += piece;
            first = false;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // When nothing else was in PATH no colon is written, because an empty entry would mean the
    // current folder.
    if (!first) joined += ':';
    env["PATH"] = joined + helper;

    // The hook reads both variables in the shell and unsets them when it has run.
    env["VEXA_HELPER_FOLDER"] = helper;
    env["VEXA_PATH_HOOK"] = pathHook;
    const auto inherited = env.find("PROMPT_COMMAND");
    // The hook comes first, and a newline separates it from commands the environment already had.
    env["PROMPT_COMMAND"] =
        inherited != env.end() && !inherited->second.empty() ? std::string(pathHook) + "\n" + inherited->second : pathHook;
}

}  // namespace

// Shared between the host and its child watch, so `running` stays right after either lets go.
// Signals are sent only while it is true: a reaped pid may belong to another process.
struct ShellHost::Process {
    pid_t pid = -1;
    bool running = true;
};

// Shared from the start, because the pumps call shared_from_this, which needs an owning
// shared_ptr.
std::shared_ptr<ShellHost> ShellHost::create() { return std::shared_ptr<ShellHost>(new ShellHost()); }

ShellHost::~ShellHost() {
    // The watches hold a plain `this`, so they have to be gone before the object is.
    closeChannels();
    if (process_ && process_->running) kill(process_->pid, SIGTERM);
}

pid_t ShellHost::processID() const { return process_ ? process_->pid : -1; }

std::filesystem::path ShellHost::helperDirectory() {
    if (helperOverride()) return *helperOverride();
    // The ".." is resolved as text: an executable in /opt/v/bin gives /opt/v/libexec/vexa.
    return (executableDirectory() / ".." / "libexec" / "vexa").lexically_normal();
}
void ShellHost::setHelperDirectoryOverride(std::optional<std::filesystem::path> directory) {
    helperOverride() = std::move(directory);
}
std::filesystem::path ShellHost::terminfoDirectory() { return resourceDirectory() / "terminfo"; }

// Picks a LANG for an environment that has none. Returns nothing when one of the three variables
// already has a value, so a choice made by the user stands.
std::optional<std::string> ShellHost::preferredLocale(const Environment& environment) {
    for (const char* key : {"LANG", "LC_ALL", "LC_CTYPE"}) {
        auto it = environment.find(key);
        if (it != environment.end() && !it->second.empty()) return std::nullopt;
    }
    // code_REGION[.charset][@modifier] -> (code, region)
    auto split = [](std::string name) -> std::pair<std::string, std::string> {
        // "de_AT.UTF-8@euro" gives ("de", "AT"); a name without a separator gives an empty region.
        name = name.substr(0, name.find_first_of(".@"));
        auto sep = name.find_first_of("_-");
        if (sep == std::string::npos) return {name, ""};
        return {name.substr(0, sep), name.substr(sep + 1)};
    };
    std::pair<std::string, std::string> preferred;
    if (auto it = environment.find("LANGUAGE"); it != environment.end() && !it->second.empty()) {
        // LANGUAGE is a list separated by colons, and only its first entry is used.
        preferred = split(it->second.substr(0, it->second.find(':')));
    }
    // With a null name setlocale only reports the current locale and changes nothing.
    const char* current = setlocale(LC_CTYPE, nullptr);
    auto here = split(current ? current : "");
    if (here.first == "C" || here.first == "POSIX") here = {};
    // With LANGUAGE "de:en" and a current locale of en_US.UTF-8 this tries de_US.UTF-8, skips the
    // second pair for its missing region, then tries en_US.UTF-8.
    const std::pair<std::string, std::string> tries[] = {
        {preferred.first, here.second}, {preferred.first, preferred.second}, {here.first, here.second}};
    for (const auto& [code, region] : tries) {
        if (code.empty() || region.empty()) continue;
        std::string name = code + "_" + region + ".UTF-8";
        // Tests whether the system has this locale without switching the process to it.
        locale_t probe = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0));
        if (probe) {
            freelocale(probe);
            return name;
        }
    }
    return "en_US.UTF-8";
}

Environment ShellHost::buildEnvironment(const std::optional<Environment>& environment, bool inlineImages,
                                        const UserDefaults& defaults, const std::optional<Uuid>& tabID,
                                        bool& sixelEnabled, const std::string& appIdentifier) {
    Environment env = environment ? *environment : processEnvironment();
    // The launcher's one-shot tokens belong to the app's own start, and the app's VEXA_ switches to the
    // app: the shell sees only the ones set below. An app running under another identifier passes it on,
    // so that the `vexa` command in its tabs reaches this app's socket.
    for (const char* name :
         {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN", "GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID"})
        env.erase(name);
    // Has to run before the VEXA_ variables below are set, including those of
    // addHelperFolderToPath, or it would remove them too.
    std::erase_if(env, [](const auto& entry) { return entry.first.starts_with("VEXA_"); });
    if (appIdentifier != "dev.quenmor.vexa") env["VEXA_BUNDLE_IDENTIFIER"] = appIdentifier;
    if (tabID) {
        env["VEXA_TAB_ID"] = tabID->string();
    } else {
        env.erase("VEXA_TAB_ID");
    }
    // Only an inherited environment gets a LANG; one given by the caller keeps its locale settings
    // as they are.
    if (!environment) {
        if (auto lang = preferredLocale(env)) env["LANG"] = *lang;
    }
    if (kAddCommandToPathKey.get(defaults)) addHelperFolderToPath(env, helperDirectory().string());
    // Set in every case, so the caller never sees a value left from before.
    sixelEnabled = false;
    if (inlineImages) {
        const auto terminfo = terminfoDirectory();
        std::error_code ec;
        if (std::filesystem::is_directory(terminfo, ec) && access(terminfo.c_str(), R_OK | X_OK) == 0) {
            env["VEXA_SIXEL_TTY"] = "1";
            auto it = env.find("TERMINFO_DIRS");
            // Without an earlier value this ends in a colon. ncurses reads the empty entry as its
            // default location, so the system's own entries are still found.
            env["TERMINFO_DIRS"] = terminfo.string() + ":" + (it != env.end() ? it->second : "");
            env.erase("TERM_PROGRAM");
            sixelEnabled = true;
        }
    }
    return env;
}

// Members are assigned only after the spawn and the descriptor setup succeeded. Each failure
// before that closes what it opened and throws, which leaves the host free to start again.
void ShellHost::start(const std::filesystem::path& directory, const std::optional<Environment>& environment,
                      bool inlineImages, const UserDefaults& defaults, const std::optional<Uuid>& tabID) {
    // process_ stays set after the helper has ended, until `stop` is called, so a restart needs a
    // `stop` first.
    if (process_) throw ShellHostError(ShellHostFailure::alreadyRunning);
    const auto program = helperDirectory() / "vexa-shell";
    {
        struct stat st {};
        if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
            throw ShellHostError(ShellHostFailure::helperMissing);
        }
    }
    // The input side is a socket so that writes after the program died fail with EPIPE (MSG_NOSIGNAL)
    // instead of raising SIGPIPE in the app.
    int input[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) throw SystemError(errno, "socketpair");
    // Nothing is ever read on this side; answers come through the pipe.
    shutdown(input[0], SHUT_RD);
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        int e = errno;
        close(input[0]);
        close(input[1]);
        throw SystemError(e, "pipe");
    }
    bool sixel = false;
    Environment env = buildEnvironment(environment, inlineImages, defaults, tabID, sixel, bundleIdentifier());
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // The pointers refer into envStrings, which therefore has to be complete before this loop and
    // unchanged until the spawn.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string programText = program.string();
    char* argv[] = {programText.data(), nullptr};

    GPid pid = 0;
    GError* error = nullptr;
    // The flag keeps the child waitable, which the child watch below depends on.
    const gboolean ok = g_spawn_async_with_pipes_and_fds(
        directory.c_str(), argv, envp.data(), static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
        input[1], output[1], -1, nullptr, nullptr, 0, &pid, nullptr, nullptr, nullptr, &error);
    // The helper has its own copies. If the app kept the write end of the pipe open, reading would
    // never reach the end of the output after the helper is gone.
    close(input[1]);
    close(output[1]);
    if (!ok) {
        std::string message = error ? error->message : "spawn failed";
        if (error) g_error_free(error);
        close(input[0]);
        close(output[0]);
        throw std::runtime_error(message);
    }
    if (!setNonBlocking(input[0]) || !setNonBlocking(output[0])) {
        // Saved first, because `close` may overwrite errno.
        int e = errno;
        close(input[0]);
        close(output[0]);
        kill(pid, SIGTERM);
        // The child already runs, so it still needs a watch to collect it, or it would remain as a
        // zombie.
        g_child_watch_add(
            pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
        throw SystemError(e == 0 ? EIO : e, "fcntl");
    }

    auto process = std::make_shared<Process>();
    process->pid = pid;
    // The watch owns this reference and frees it in its destroy function. It does not touch the
    // host, which may be gone when the child ends.
    auto* holder = new std::shared_ptr<Process>(process);
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid p, gint, gpointer data) {
            (*static_cast<std::shared_ptr<Process>*>(data))->running = false;
            g_spawn_close_pid(p);
        },
        holder, [](gpointer data) { delete static_cast<std::shared_ptr<Process>*>(data); });

    process_ = process;
    sixelEnabled_ = sixel;
    inputFd_ = input[0];
    outputFd_ = output[0];
    // Numbers are not reused across starts, and 0 means closed. Comparing them tells a callback's
    // restart apart from an undisturbed channel.
    inputChannel_ = ++nextChannel_;
    outputChannel_ = ++nextChannel_;
    isReady_ = true;
    pumpOutput();
}

// Queues one frame, whole or not at all, so a refused frame leaves no partial bytes in the stream.
void ShellHost::send(FrameType type, const Bytes& payload) {
    if (!inputChannel_) throw ShellHostError(ShellHostFailure::inputClosed);
    // writingBytes_ counts the current write in full until it is done, so bytes already passed to
    // the socket still use up the limit.
    if (writingBytes_ + pendingInput_.size() + 5 + payload.size() > kInputCap)
        throw ShellHostError(ShellHostFailure::inputQueueFull);
    const auto n = static_cast<std::uint32_t>(payload.size());
    pendingInput_.push_back(static_cast<std::uint8_t>(type));
    // A payload of 300 bytes is announced as 0, 0, 1, 44.
    pendingInput_.push_back(static_cast<std::uint8_t>(n >> 24));
    pendingInput_.push_back(static_cast<std::uint8_t>(n >> 16));
    pendingInput_.push_back(static_cast<std::uint8_t>(n >> 8));
    pendingInput_.push_back(static_cast<std::uint8_t>(n));
    pendingInput_.insert(pendingInput_.end(), payload.begin(), payload.end());
    pumpInput();
}

void ShellHost::pumpInput() {
    // One write at a time: while one is under way new frames just gather, and drainInput picks
    // them up when it finishes.
    if (writingBytes_ != 0 || pendingInput_.empty() || !inputChannel_) return;
    writing_ = std::move(pendingInput_);
    pendingInput_.clear();
    writingBytes_ = writing_.size();
    writtenOfCurrent_ = 0;
    drainInput();
}

// Writes until nothing is left, the socket is full or the helper is gone. A full socket leaves a
// watch behind, which calls this again.
void ShellHost::drainInput() {
    while (writingBytes_ != 0) {
        ssize_t n =
            ::send(inputFd_, writing_.data() + writtenOfCurrent_, writing_.size() - writtenOfCurrent_, MSG_NOSIGNAL);
        if (n > 0) {
            stagetrace::mark("app.to-shell");
            // A partial write only moves this mark; the buffer keeps its bytes until the whole of
            // it is sent.
            writtenOfCurrent_ += static_cast<std::size_t>(n);
            if (writtenOfCurrent_ < writing_.size()) continue;
            // One write done: everything queued meanwhile goes out as the next one.
            writing_.clear();
            writingBytes_ = 0;
            writtenOfCurrent_ = 0;
            if (!pendingInput_.empty()) {
                writing_ = std::move(pendingInput_);
                pendingInput_.clear();
                writingBytes_ = writing_.size();
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // At most one watch, even if this is reached again while one is waiting.
            if (!inputSource_) {
                inputSource_ = g_unix_fd_add(inputFd_, G_IO_OUT,
                                             reinterpret_cast<GUnixFDSourceFunc>(&ShellHost::onInputWritable), this);
            }
            return;
        }
        // The program is gone: the input side closes for good, output runs on until its end.
        if (inputSource_) g_source_remove(inputSource_);
        inputSource_ = 0;
        close(inputFd_);
        inputFd_ = -1;
        inputChannel_ = 0;
        pendingInput_.clear();
        writing_.clear();
        writingBytes_ = 0;
        writtenOfCurrent_ = 0;
        return;
    }
    if (inputSource_) g_source_remove(inputSource_);
    inputSource_ = 0;
}

int ShellHost::onInputWritable(int, unsigned, void* data) {
    auto* self = static_cast<ShellHost*>(data);
    auto keep = self->shared_from_this();
    // This source ends here; draining adds a new one when the socket is still full.
    self->inputSource_ = 0;
    // With the old id still set, drainInput would take the watch for active and add none, and the
    // rest would stay unsent.
    self->drainInput();
    return G_SOURCE_REMOVE;
}

// Alternates between parsing and waiting for input. The flag stops a callback from entering again:
// if onOutput or onExit restarts the host, the inner call returns at once and this loop carries on
// with the new channel.
void ShellHost::pumpOutput() {
    if (pumpingOutput_) return;
    pumpingOutput_ = true;
    // A callback may drop the last outside reference to the host.
    auto keep = shared_from_this();
    while (outputChannel_ && !outputPaused_) {
        const auto channel = outputChannel_;
        parseFrames(channel);
        // A callback closed or replaced the channel, so the loop condition has to be checked
        // afresh.
        if (outputChannel_ != channel) continue;
        if (outputPaused_ || readInFlight_) break;
        if (!readFailure_) {
            readInFlight_ = true;
            outputSource_ = g_unix_fd_add(outputFd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                          reinterpret_cast<GUnixFDSourceFunc>(&ShellHost::onOutputReadable), this);
            break;
        }
        // Copied, because `stop` clears it. A read failure is acted on only after the frames
        // already received were parsed, so an exit frame sent just before the end still gives the
        // reason.
        auto key = *readFailure_;
        stop();
        if (onExit) onExit(ExitCause{ExitCause::Kind::failure, key});
    }
    pumpingOutput_ = false;
}

int ShellHost::onOutputReadable(int fd, unsigned, void* data) {
    auto* self = static_cast<ShellHost*>(data);
    auto keep = self->shared_from_this();
    std::uint8_t buffer[kMaximumPayload];
    ssize_t n = read(fd, buffer, sizeof buffer);
    // Nothing to read after all: the same watch stays in place.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (n > 0) {
        stagetrace::mark("app.from-shell");
        self->received_.insert(self->received_.end(), buffer, buffer + n);
    } else if (n == 0) {
        self->readFailure_ = "terminal.helper.disconnected";
    } else {
        self->readFailure_ = "terminal.output.unreadable";
    }
    // Both are cleared before pumping. Otherwise pumpOutput would believe a read is still waiting
    // and never ask for another, and closing could try to remove a watch that has ended.
    self->readInFlight_ = false;
    self->outputSource_ = 0;
    self->pumpOutput();
    return G_SOURCE_REMOVE;
}

// Handles the complete frames in received_ and leaves a partial one for the next read. It stops
// early when output is paused or a callback changed the channel.
void ShellHost::parseFrames(std::uint64_t channel) {
    if (channel != outputChannel_) return;
    std::size_t offset = 0;
    // Handled bytes leave the buffer before a callback runs, so one that calls `stop`, which
    // empties the buffer, leaves no stale offset behind.
    auto consume = [&] {
        if (offset > 0) received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(offset));
        offset = 0;
    };
    while (!outputPaused_) {
        // Five bytes are the type and the length; with fewer the frame cannot be judged yet.
        if (received_.size() - offset < 5) break;
        const std::uint8_t* p = received_.data() + offset;
        const auto type = static_cast<FrameType>(p[0]);
        const std::size_t length =
            (std::size_t(p[1]) << 24) | (std::size_t(p[2]) << 16) | (std::size_t(p[3]) << 8) | p[4];
        bool accepted = false;
        switch (type) {
            // Data counts only while the terminal is open, and an empty data frame is refused.
            case FrameType::data:
                accepted = terminalOpen_ && length >= 1 && length <= kMaximumPayload;
                break;
            case FrameType::title:
                accepted = length <= kMaximumPayload;
                break;
            case FrameType::exit:
                accepted = length <= 512;
                break;
            default:
                accepted = false;
        }
        // Decided from the header alone, so a frame with an impossible length ends the session at
        // once and is not waited for.
        if (!accepted) {
            received_.clear();
            stop();
            if (onExit) onExit(ExitCause{ExitCause::Kind::failure, "terminal.response.invalid"});
            return;
        }
        if (received_.size() - offset < 5 + length) break;
        // A copy, because the next step erases the bytes `p` points to.
        Bytes payload(p + 5, p + 5 + length);
        offset += 5 + length;
        consume();
        if (type == FrameType::data) {
            if (onOutput) onOutput(payload);
        } else if (type == FrameType::title) {
            // A title that does not fit is skipped quietly; it does not end the session.
            if (terminalOpen_ && length >= 1 && length <= 255) {
                std::string text(payload.begin(), payload.end());
                if (protocol::isValidUtf8(text)) {
                    if (auto clean = cleanProcessName(text); clean && onTitle) onTitle(*clean);
                }
            }
        } else {
            std::string text(payload.begin(), payload.end());
            ExitCause cause;
            if (!protocol::isValidUtf8(text)) {
                cause = {ExitCause::Kind::failure, "terminal.closed.message"};
            } else {
                std::string message = text.empty() ? "terminal.closed.message" : text;
                // Worked out before `stop`, which resets terminalOpen_. An exit before the
                // terminal opened is a failure, not the end of a shell.
                cause = {terminalOpen_ ? ExitCause::Kind::shellExit : ExitCause::Kind::failure, message};
            }
            stop();
            if (onExit) onExit(cause);
            return;
        }
        // The buffer may now belong to a new channel, so it is left alone.
        if (outputChannel_ != channel) return;
    }
    consume();
}

// A pause takes effect between frames: the rest stays in received_ and no new read is requested,
// so the pipe fills and the helper has to wait. A read already being waited for may still add its
// bytes.
void ShellHost::setOutputPaused(bool paused) {
    if (paused == outputPaused_) return;
    outputPaused_ = paused;
    if (!paused && outputChannel_) {
        std::weak_ptr<ShellHost> weak = weak_from_this();
        const auto channel = outputChannel_;
        // Posted and not called directly, so onOutput never runs inside the caller's own call. The
        // weak pointer and the channel number drop the task if the host has gone or restarted by
        // then.
        MainLoop::post([weak, channel] {
            auto self = weak.lock();
            if (self && self->outputChannel_ == channel) self->pumpOutput();
        });
    }
}

// Can be called repeatedly, since each id and descriptor is reset to its empty value. Watches go
// first, before their descriptors close.
void ShellHost::closeChannels() {
    if (inputSource_) g_source_remove(inputSource_);
    if (outputSource_) g_source_remove(outputSource_);
    inputSource_ = outputSource_ = 0;
    if (inputFd_ >= 0) close(inputFd_);
    if (outputFd_ >= 0) close(outputFd_);
    inputFd_ = outputFd_ = -1;
    inputChannel_ = outputChannel_ = 0;
}

// Ends the session without calling onExit; callers that have a cause report it afterwards, when
// the host can already be started again.
void ShellHost::stop() {
    auto process = std::move(process_);
    process_.reset();
    closeChannels();
    pendingInput_.clear();
    writing_.clear();
    received_.clear();
    writingBytes_ = 0;
    writtenOfCurrent_ = 0;
    outputPaused_ = false;
    readInFlight_ = false;
    terminalOpen_ = false;
    isReady_ = false;
    sixelEnabled_ = false;
    readFailure_.reset();
    // Sent last and not waited for; the child watch collects the helper when it ends.
    if (process && process->running) kill(process->pid, SIGTERM);
}

// Reads the working folder of the helper's first child from /proc. The answer is a snapshot and is
// nothing whenever a step fails.
std::optional<std::string> ShellHost::currentDirectory() const {
    if (!process_ || !process_->running) return std::nullopt;
    const pid_t pid = process_->pid;
    pid_t child = -1;
    {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        long id = 0;
        if (children >> id) child = static_cast<pid_t>(id);
    }
    if (child <= 1) return std::nullopt;
    // The child must still be the program's own (its parent is the program).
    {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The process name stands in parentheses and may itself contain ")" or spaces, so the last
        // one counts: in "42 (a) b) S 7" the state is S and the parent 7.
        auto close = line.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long parent = 0;
        if (!(rest >> state >> parent) || parent != pid) return std::nullopt;
    }
    char buffer[1025];
    const std::string link = "/proc/" + std::to_string(child) + "/cwd";
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0 || n > 1024) return std::nullopt;
    // readlink adds no terminating zero, so the length has to come from its result.
    std::string path(buffer, static_cast<std::size_t>(n));
    if (path.front() != '/' || !protocol::isValidUtf8(path)) return std::nullopt;
    return path;
}

// Takes SHELL if it is an absolute path, then the user's passwd entry, then a fixed name.
std::string ShellHost::shellName(const std::optional<Environment>& environment) {
    Environment env = environment ? *environment : processEnvironment();
    std::string path;
    if (auto it = env.find("SHELL"); it != env.end() && !it->second.empty() && it->second.front() == '/') {
        path = it->second;
    } else if (struct passwd* pw = getpwuid(getuid());
               pw && pw->pw_shell && pw->pw_shell[0] == '/' && protocol::isValidUtf8(pw->pw_shell)) {
        path = pw->pw_shell;
    } else {
        return "zsh";
    }
    // Keeps the last piece that is not empty, so "/bin/bash/" still gives "bash".
    std::string last;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) last = piece;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return cleanProcessName(last).value_or("zsh");
}

std::optional<std::string> ShellHost::cleanProcessName(std::string_view text) {
    // Tested before trimming, so "bash\n" is refused, while " vim " becomes "vim".
    if (protocol::stringContainsScalar(
            text, [](char32_t c) { return protocol::isControlScalar(c) || protocol::isNewlineScalar(c); })) {
        return std::nullopt;
    }
    auto trimmed = protocol::trimWhitespace(text);
    if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.find('/') != std::string::npos) {
        return std::nullopt;
    }
    return trimmed;
}

// Encodes each number in two bytes, high byte first: 120 by 40 gives 0, 120, 0, 40. With pixel
// sizes the payload is eight bytes, not four.
Bytes ShellHost::dimensionPayload(long columns, long rows, std::optional<std::pair<double, double>> pixels) {
    if (columns < 1 || columns > 500 || rows < 1 || rows > 300)
        throw ShellHostError(ShellHostFailure::dimensionsInvalid);
    Bytes out;
    auto put = [&](long v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    };
    put(columns);
    put(rows);
    if (pixels) {
        auto [w, h] = *pixels;
        // Written as a negated range so that NaN, which fails every comparison, is refused too.
        if (!(w >= 1 && w <= 65535) || !(h >= 1 && h <= 65535))
            throw ShellHostError(ShellHostFailure::dimensionsInvalid);
        // Fractions are cut off; the range check ensures the result is at least 1 and fits two
        // bytes.
        put(static_cast<long>(w));
        put(static_cast<long>(h));
    }
    return out;
}

}  // namespace vexa::terminal
