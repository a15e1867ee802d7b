// The renderer mode: the process that presents a viewer's microphone on this host. It makes the two
// modules, reports once on standard output, plays the frames from standard input into its null output
// through the microphone playout, and unloads the modules when it ends. It never writes the settings:
// the app, which holds them in memory, keeps the clean-up flag.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "audio/screen_audio_scheduler.h"
#include "base/main_loop.h"
#include "platform/audio/audio_output.h"
#include "platform/audio/sound_server_modules.h"
#include "screen/microphone/microphone_device.h"

namespace vexa::screen {

using platform::audio::AudioError;
using platform::audio::SoundServerModules;

namespace {

// Sends 0 for ready or an error code, as four bytes in the machine's own order. A short write
// counts as failure. runRenderer ignores SIGPIPE, so a closed reader gives false here and does not
// end the process.
bool writeStatus(std::int32_t status) {
    ssize_t n;
    do n = ::write(STDOUT_FILENO, &status, sizeof status);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof status);
}

// Standard input closed by the app, or failing.
bool inputGone() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r;
    // A zero time-out only asks for the present state, so set-up can check between steps without
    // blocking or consuming frames.
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) return true;
    if (p.revents & (POLLERR | POLLNVAL)) return true;
    // Hang-up with frames still buffered is read out first; without any it is the end.
    return (p.revents & POLLHUP) && !(p.revents & POLLIN);
}

// A refusal becomes permission whichever module was being loaded; any other failure keeps the
// error of the caller's step.
ScreenMicrophoneError loadFailure(SoundServerModules::LoadFailure failure, ScreenMicrophoneError other) {
    return failure == SoundServerModules::LoadFailure::accessDenied ? ScreenMicrophoneError::permission : other;
}

// What one run made, removed in reverse at every end.
struct Made {
    SoundServerModules& server;
    std::optional<std::uint32_t> sink;
    std::optional<std::uint32_t> source;
    std::unique_ptr<platform::audio::AudioEngine> engine;
    std::shared_ptr<audio::ScreenAudioScheduler> scheduler;

    // Runs on every way out of renderMicrophone, exceptions included. The scheduler stops first,
    // on its own queue, so that it hands nothing more to the engine; the engine stops before its
    // output is unloaded, and the source goes before the sink it reads from.
    ~Made() {
        if (scheduler) scheduler->queue().sync([s = scheduler] { s->stop(); });
        if (engine) engine->stop();
        if (source) server.unload(*source);
        unloadMicrophoneModules(server);
        if (sink) server.unload(*sink);
    }
};

// engineStopped lets renderMicrophone return normally; lost makes it throw unavailable.
enum class LoopEnd { none, engineStopped, lost };

struct Loop {
    Made* made;
    std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(kRendererFrameBytes);
    // Bytes of the current frame read so far, kept between calls because a pipe may split a frame.
    // Below kRendererFrameBytes whenever a read begins.
    std::size_t filled = 0;
    LoopEnd end = LoopEnd::none;

    // Reads what is there into the frame; false once the input has ended.
    bool readInput() {
        for (;;) {
            // Asks only for the rest of the current frame, so a read never runs into the next one.
            // With 100 bytes held, it writes from offset 100.
            const ssize_t n = ::read(STDIN_FILENO, frame.data() + filled, kRendererFrameBytes - filled);
            if (n < 0 && errno == EINTR) continue;
            // The pipe is empty for now. This depends on O_NONBLOCK; a blocking read would hold up
            // the main loop and the playout with it.
            if (n < 0 && errno == EAGAIN) return true;
            if (n <= 0) return false;  // closed by the app (a partial frame is dropped), or failing
            filled += static_cast<std::size_t>(n);
            if (filled < kRendererFrameBytes) continue;
            // Reset before parsing, so a frame that does not parse is skipped and reading goes on
            // with the next.
            filled = 0;
            if (auto parsed = parseRendererFrame(frame, rawMonotonicNanoseconds()))
                made->scheduler->receive(parsed->sequence, std::move(parsed->packet));
        }
    }

    // The modules still loaded and the source still the one made.
    bool stillOurs() {
        auto modules = made->server.modules();
        // A module list that cannot be had counts as lost. Both indexes dereferenced below are set
        // before a Loop exists.
        if (!modules) return false;
        bool sink = false, source = false;
        for (const auto& m : *modules) {
            sink = sink || m.index == *made->sink;
            source = source || m.index == *made->source;
        }
        if (!sink || !source) return false;
        // Loaded modules are not enough: the source found under the microphone's name must also
        // belong to the module made here.
        auto found = made->server.source(microphoneBaseId());
        return found && found->ownerModule == made->source;
    }
};

// Sets ready once the 0 has been written, which tells the caller that the single report is used
// up. Returns only when the engine has stopped; other ends throw.
void renderMicrophone(bool& ready) {
    std::unique_ptr<SoundServerModules> server;
    try {
        server = std::make_unique<SoundServerModules>(kMicrophoneRendererDescription);
    } catch (const AudioError&) {
        throw ScreenMicrophoneFailure(ScreenMicrophoneError::unavailable);
    }
    // Clears modules an earlier run left behind. The caller holds the renderer lock, so no other
    // lock holder is using them.
    unloadMicrophoneModules(*server);
    // Declared after server and so destroyed before it, while its unloads still have a connection.
    // From here on a throw undoes the steps taken so far.
    Made made{*server, {}, {}, {}, {}};

    auto sink = server->load("module-null-sink", microphoneSinkArguments());
    if (!sink.index) throw ScreenMicrophoneFailure(loadFailure(sink.failure, ScreenMicrophoneError::muteTap));
    made.sink = sink.index;
    // The app may have gone during the load; there is then no point in making the source.
    if (inputGone()) throw ScreenMicrophoneFailure(ScreenMicrophoneError::unavailable);
    auto source = server->load("module-remap-source", microphoneSourceArguments());
    if (!source.index) throw ScreenMicrophoneFailure(loadFailure(source.failure, ScreenMicrophoneError::aggregate));
    made.source = source.index;

    // The source is polled every 10 ms for up to 1 s, until it is listed with channels and with
    // our module as owner.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        auto found = server->source(microphoneBaseId());
        if (found && found->channels > 0 && found->ownerModule == made.source) break;
        if (inputGone() || std::chrono::steady_clock::now() >= deadline)
            throw ScreenMicrophoneFailure(ScreenMicrophoneError::input);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // A null output read only by a remap would render in blocks of seconds, so the latency is held
    // short on its monitor and the output is then restarted.
    if (!server->holdLatency(microphoneSinkName() + ".monitor", 20) || !server->restartOutput(microphoneSinkName()))
        throw ScreenMicrophoneFailure(ScreenMicrophoneError::output);
    made.engine = platform::audio::makeSoundServerEngine(kMicrophoneRendererDescription, {}, microphoneSinkName());
    try {
        made.engine->start(platform::audio::PcmFormat{16000, 1});
    } catch (const AudioError&) {
        throw ScreenMicrophoneFailure(ScreenMicrophoneError::output);
    }
    // Reported only when the source exists and the engine runs. A failure after this shows in the
    // exit status alone.
    if (!writeStatus(0)) throw ScreenMicrophoneFailure(ScreenMicrophoneError::unavailable);
    ready = true;
    made.scheduler = audio::ScreenAudioScheduler::create(made.engine->node(), true);

    // Switched here because the start byte was read with a blocking read; the existing flags are
    // kept.
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) < 0)
        throw ScreenMicrophoneFailure(ScreenMicrophoneError::unavailable);

    // The playout's wake-ups are timed on the main loop, so the frames are read from it too.
    Loop loop{&made};
    const auto input = g_unix_fd_add(
        STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL),
        [](int, GIOCondition condition, void* data) -> gboolean {
            auto* l = static_cast<Loop*>(data);
            // A hang-up is not taken as the end by itself: readInput first plays the frames still
            // buffered and ends when read returns 0.
            if (condition & G_IO_NVAL) l->end = LoopEnd::lost;
            else if (!l->readInput()) l->end = LoopEnd::lost;
            return l->end == LoopEnd::none ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &loop);
    const auto watch = g_timeout_add(
        200,
        [](void* data) -> gboolean {
            auto* l = static_cast<Loop*>(data);
            if (l->end != LoopEnd::none) return G_SOURCE_REMOVE;
            // The engine is asked first, so a stopped engine decides the outcome even if the
            // modules are gone as well.
            if (!l->made->engine->isRunning()) l->end = LoopEnd::engineStopped;
            else if (!l->stillOurs()) l->end = LoopEnd::lost;
            return l->end == LoopEnd::none ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &loop);
    while (loop.end == LoopEnd::none) g_main_context_iteration(nullptr, TRUE);
    // A callback that returned G_SOURCE_REMOVE has already lost its source, so its id is looked up
    // first. The other one still points at loop and must go before loop does.
    for (const auto id : {input, watch})
        if (auto* s = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(s);
    if (loop.end != LoopEnd::engineStopped) throw ScreenMicrophoneFailure(ScreenMicrophoneError::unavailable);
}

}  // namespace

// The returned descriptor is the lock: closing it, or the end of the process, releases it. An open
// that fails and a lock held elsewhere both give none, without waiting.
std::optional<int> ScreenMicrophoneDevice::acquireRendererLock() {
    const int fd = ::open(microphoneRendererLockPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

int ScreenMicrophoneDevice::runRenderer() {
    std::signal(SIGPIPE, SIG_IGN);
    MainLoop::adoptCurrentThread();
    std::uint8_t start = 0;
    ssize_t n;
    do n = ::read(STDIN_FILENO, &start, 1);
    while (n < 0 && errno == EINTR);
    // Without the start byte nothing is reported and no module is touched.
    if (n != 1 || start != kRendererStartByte) return 1;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto lock = acquireRendererLock();
    // Gives a renderer that is just ending up to 1 s to unload its modules and release the lock;
    // after that the status is busy.
    while (!lock && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock = acquireRendererLock();
    }
    if (!lock) {
        writeStatus(static_cast<std::int32_t>(ScreenMicrophoneError::busy));
        return 1;
    }
    // The app may have given up during the wait, and then nobody is left to read a status.
    if (inputGone()) {
        ::close(*lock);
        return 1;
    }
    bool ready = false;
    int status = 1;
    try {
        // Made's clean-up is finished when this returns or throws, so the lock is released only
        // afterwards and the next renderer does not overlap with it.
        renderMicrophone(ready);
        status = 0;
    } catch (const ScreenMicrophoneFailure& failure) {
        // Only before readiness: the app gets one status, and a second would follow the 0 already
        // sent.
        if (!ready) writeStatus(failure.code());
    } catch (...) {
        if (!ready) writeStatus(static_cast<std::int32_t>(ScreenMicrophoneError::unavailable));
    }
    ::close(*lock);
    return status;
}

}  // namespace vexa::screen
