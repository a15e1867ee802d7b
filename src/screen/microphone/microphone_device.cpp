/*
 * Runs the renderer as a child process joined by two pipes: frames go down its standard input, and
 * one 32-bit status comes back on its standard output. start() launches it, writes the start byte
 * and polls every 20 ms for the status and then for the source; after that receive() queues frames
 * and flush() writes them without blocking. `worker_` marks the current renderer: code that
 * resumes later compares it with its own and leaves a newer one alone. The child watch reaps the
 * process and cleans up after it, even when the device object is gone.
 */
#include "screen/microphone/microphone_device.h"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "audio/screen_system_audio_capture.h"
#include "base/debug_log.h"
#include "base/main_loop.h"
#include "platform/audio/audio_output.h"
#include "platform/audio/sound_server_modules.h"

extern char** environ;

namespace vexa::screen {

using namespace std::chrono_literals;

// Shared by the device, a running handshake and the child watch; the output pipe closes when the
// last of them lets go. It carries `defaults` and `server` so that the clean-up after the exit
// needs no device.
struct ScreenMicrophoneDevice::Renderer {
    pid_t pid = -1;
    int output = -1;  // the reading end of the renderer's standard output
    bool running = true;
    std::shared_ptr<UserDefaults> defaults;
    std::string server;
    ~Renderer() {
        if (output >= 0) ::close(output);
    }
};

namespace {

// Holds the device weakly, so waiting for the child does not keep it alive, but the renderer
// strongly, so its data lasts until the exit is handled.
struct ChildWatch {
    std::weak_ptr<ScreenMicrophoneDevice> device;
    std::shared_ptr<void> worker;
    std::function<void(int)> ended;
};

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::shared_ptr<ScreenMicrophoneDevice> ScreenMicrophoneDevice::create(Options options) {
    return std::shared_ptr<ScreenMicrophoneDevice>(new ScreenMicrophoneDevice(std::move(options)));
}

ScreenMicrophoneDevice::ScreenMicrophoneDevice(Options options) : options_(std::move(options)) {
    if (!options_.defaults) options_.defaults = UserDefaults::inMemory();
    if (!options_.clock) options_.clock = Clock::system();
    if (!options_.deviceReady) {
        // The connection is kept between polls and made anew once it is lost. An audio error only
        // means "not ready yet": the handshake asks again until its deadline.
        options_.deviceReady = [server = options_.server, modules = std::shared_ptr<platform::audio::SoundServerModules>()]() mutable {
            try {
                if (!modules || !modules->connected())
                    modules = std::make_shared<platform::audio::SoundServerModules>("VEXA", server);
                auto found = modules->source(microphoneBaseId());
                return found && found->channels > 0;
            } catch (const platform::audio::AudioError&) {
                return false;
            }
        };
    }
}

ScreenMicrophoneDevice::~ScreenMicrophoneDevice() {
    if (retry_) retry_->cancel();
    if (input_ >= 0) ::close(input_);
}

std::optional<pid_t> ScreenMicrophoneDevice::rendererPid() const {
    if (!worker_) return std::nullopt;
    return worker_->pid;
}

void ScreenMicrophoneDevice::launch() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw ScreenMicrophoneFailure(ScreenMicrophoneError::unavailable);
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw ScreenMicrophoneFailure(ScreenMicrophoneError::unavailable);
    }
    auto closeAll = [&] {
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    };
    // Only the parent's ends become non-blocking, since it uses them on the main loop. The flag
    // belongs to one end of a pipe, so the child's ends still block.
    if (!setNonBlocking(in[1]) || !setNonBlocking(out[0])) {
        closeAll();
        throw ScreenMicrophoneFailure(ScreenMicrophoneError::unavailable);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag; the four original descriptors keep it
    // and vanish in the child.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = options_.executable;
    std::string argument = kRendererModeArgument;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    // The parent now gives up its copies of the child's ends. With out[1] still open here, a read
    // after the renderer's death would never report end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (error != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::system_error(error, std::generic_category(), "microphone renderer launch");
    }
    auto worker = std::make_shared<Renderer>();
    worker->pid = pid;
    worker->output = out[0];
    worker->defaults = options_.defaults;
    worker->server = options_.server;
    worker_ = worker;
    input_ = in[1];
    auto* watch = new ChildWatch{weak_from_this(), worker, nullptr};
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid, int status, void* data) {
            auto* w = static_cast<ChildWatch*>(data);
            auto worker = std::static_pointer_cast<Renderer>(w->worker);
            g_spawn_close_pid(worker->pid);
            worker->running = false;
            audio::ScreenSystemAudioCapture::removeExcludedProcess(worker->pid);
            // The renderer is gone, so the lock is free unless another renderer runs.
            if (auto lock = acquireRendererLock()) {
                destroyLeftoverDevices(*worker->defaults, worker->server);
                ::close(*lock);
            }
            if (auto device = w->device.lock()) device->ended(worker, status);
        },
        watch, [](void* data) { delete static_cast<ChildWatch*>(data); });
}

void ScreenMicrophoneDevice::ended(const std::shared_ptr<Renderer>& worker, int status) {
    // A stopped or replaced renderer is of no interest any more, and one that ends during the
    // handshake is reported there, through `running` or the end of its output.
    if (worker_ != worker || !readyForSamples_) return;
    // An exit with code 3 logs 3; after a death by signal the raw wait status is logged.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : status;
    DebugLogStore::log("host.microphone.renderer.exit status=" + std::to_string(code));
    stop();
    if (onFailure_) onFailure_();
}

Task<void> ScreenMicrophoneDevice::start() { return handshake(weak_from_this(), nullptr); }

Task<void> ScreenMicrophoneDevice::handshake(std::weak_ptr<ScreenMicrophoneDevice> weak, std::shared_ptr<Renderer>) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    if (self->worker_) throw ScreenMicrophoneFailure(ScreenMicrophoneError::unavailable);
    // Set before the renderer can make anything; cleared once it ended and its modules are gone.
    kHalNeedsCleanupKey.set(*self->options_.defaults, true);
    self->launch();
    auto worker = self->worker_;
    auto clock = self->options_.clock;
    auto ready = self->options_.deviceReady;
    audio::ScreenSystemAudioCapture::addExcludedProcess(worker->pid);
    auto failWith = [&](ScreenMicrophoneError error) {
        if (self && self->worker_ == worker) self->stop();
        throw ScreenMicrophoneFailure(error);
    };
    ssize_t wrote;
    do wrote = ::write(self->input_, &kRendererStartByte, 1);
    while (wrote < 0 && errno == EINTR);
    if (wrote != 1) failWith(ScreenMicrophoneError::unavailable);
    // No strong reference is held across a sleep, so the device can be destroyed while it starts;
    // each round locks it again.
    self.reset();

    const auto deadline = clock->continuousNow() + 5s;
    bool statusArrived = false;
    try {
        while (clock->continuousNow() < deadline) {
            self = weak.lock();
            const bool cancelled = co_await isCancelled();
            if (cancelled || !self || self->worker_ != worker) throw CancellationError();
            if (!statusArrived) {
                std::int32_t status = 0;
                // Zero bytes mean that the renderer closed its output without an answer. That and
                // a partial status both fail as `unavailable`.
                const ssize_t n = ::read(worker->output, &status, sizeof status);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    // not yet
                } else if (n != static_cast<ssize_t>(sizeof status)) {
                    failWith(ScreenMicrophoneError::unavailable);
                } else if (status != 0) {
                    failWith(status >= 2 && status <= 10 ? static_cast<ScreenMicrophoneError>(status)
                                                         : ScreenMicrophoneError::unavailable);
                } else {
                    statusArrived = true;
                }
            }
            if (statusArrived) {
                // Checked on each round after the status, because ended() ignores a renderer that
                // is not ready yet.
                if (!worker->running) failWith(ScreenMicrophoneError::unavailable);
                if (ready()) {
                    self->readyForSamples_ = true;
                    co_return;
                }
            }
            self.reset();
            co_await sleepFor(*clock, 20ms);
        }
        self = weak.lock();
        failWith(ScreenMicrophoneError::timeout);
    } catch (const CancellationError&) {
        // Stops only the renderer this handshake launched; after a stop and a new start, `worker_`
        // is already another one.
        self = weak.lock();
        if (self && self->worker_ == worker) self->stop();
        throw;
    }
}

void ScreenMicrophoneDevice::receive(std::uint32_t sequence, std::span<const std::uint8_t> packet) {
    if (!readyForSamples_ || packet.size() != 640) return;
    // A frame that is partly written must stay, or the renderer would read the next one from the
    // wrong byte. With offset_ at 0 the front goes; with offset_ at 100 the second frame goes and
    // the front is finished first.
    if (pending_.size() >= maxPending) pending_.erase(pending_.begin() + (offset_ > 0 ? 1 : 0));
    pending_.push_back(encodeRendererFrame(rawMonotonicNanoseconds(), sequence, packet));
    // A pending retry means the pipe was full a moment ago; the retry will write this frame too.
    if (!retry_) flush();
}

Task<void> ScreenMicrophoneDevice::retryLater(std::weak_ptr<ScreenMicrophoneDevice> weak, std::shared_ptr<Clock> clock) {
    co_await sleepFor(*clock, 4ms);
    auto self = weak.lock();
    const bool cancelled = co_await isCancelled();
    if (cancelled || !self) co_return;
    // Cleared before flush(), which may find the pipe full again and store the next retry here.
    self->retry_.reset();
    self->flush();
}

void ScreenMicrophoneDevice::flush() {
    while (input_ >= 0 && !pending_.empty()) {
        const auto& frame = pending_.front();
        const ssize_t n = ::write(input_, frame.data() + offset_, frame.size() - offset_);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            retry_ = spawn(retryLater(weak_from_this(), options_.clock));
            return;
        }
        if (n <= 0) {
            // lost() can empty `pending_`, which leaves `frame` dangling, so the loop must end
            // here.
            lost();
            return;
        }
        offset_ += static_cast<std::size_t>(n);
        if (offset_ == frame.size()) {
            pending_.pop_front();
            offset_ = 0;
        }
    }
}

void ScreenMicrophoneDevice::lost() {
    // The handler may stop the device itself or start another renderer. Holding the old one keeps
    // its address from being reused, so the comparison below is reliable.
    auto before = worker_;
    if (onFailure_) onFailure_();
    if (worker_ == before) stop();
}

void ScreenMicrophoneDevice::stop() {
    // Detaching the renderer first makes a running handshake and a later ended() see that it is no
    // longer theirs. The process is not killed: closing `input_` gives it end of file, and the
    // child watch still reaps it.
    worker_.reset();
    readyForSamples_ = false;
    if (retry_) retry_->cancel();
    retry_.reset();
    pending_.clear();
    offset_ = 0;
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

bool ScreenMicrophoneDevice::destroyLeftoverDevices(UserDefaults& defaults, const std::string& server) {
    try {
        platform::audio::SoundServerModules modules("VEXA", server);
        // An unload that reports failure keeps the flag set, so the clean-up stays due.
        if (!unloadMicrophoneModules(modules)) return false;
    } catch (const platform::audio::AudioError&) {
        // Modules live only as long as their server: with none answering, nothing is left to unload.
    }
    kHalNeedsCleanupKey.remove(defaults);
    return true;
}

}  // namespace vexa::screen
