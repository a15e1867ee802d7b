// The renderer mode of the built app, as a black box against a private sound server, and the app's
// device driving it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

#include "base/main_loop.h"
#include "base/testing/build_tree.h"
#include "platform/audio/sound_server_modules.h"
#include "platform/audio/testing/private_sound_server.h"
#include "screen/microphone/microphone_device.h"

// Passed to posix_spawn and posix_spawnp, so a child inherits the identifier that SetUpTestSuite
// puts into the environment. That is how the tests and the renderers come to use the same base id.
extern char** environ;

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;
using platform::audio::SoundServerModules;
using platform::audio::testing::PrivateSoundServer;

std::string appBinary() { return ::vexa::testing::binaryDir() + "/bin/vexa"; }

// One launched renderer with this process's ends of the pipes to its standard input and output. A
// member of -1 holds nothing; the destructor and closeInput test for that, so a descriptor closed
// or a process reaped earlier is not touched again.
struct Renderer {
    pid_t pid = -1;
    int input = -1;
    int output = -1;

    static Renderer launch() {
        // O_CLOEXEC keeps the original pipe ends out of the child; the copies made by dup2 on 0
        // and 1 do not carry the flag. If the child inherited in[1], it would hold its own input
        // open and would not see the end when the test closes its side.
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        auto program = appBinary();
        std::string argument = kRendererModeArgument;
        char* argv[] = {program.data(), argument.data(), nullptr};
        Renderer r;
        EXPECT_EQ(::posix_spawn(&r.pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        // After the spawn this process gives up the child's two ends. While it held out[1], a read
        // from `output` could not report the end of the output when the renderer exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        r.input = in[1];
        r.output = out[0];
        return r;
    }
    // Ends a renderer that is still running, so a test that stops at a failed assertion leaves no
    // process behind. waitpid follows the kill to reap it.
    ~Renderer() {
        closeInput();
        if (output >= 0) ::close(output);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void write(std::span<const std::uint8_t> bytes) const {
        std::size_t at = 0;
        // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
        // stopped. Empty input writes nothing. With SIGPIPE ignored by the suite, writing to an
        // ended renderer returns -1 and fails the assertion here.
        while (at < bytes.size()) {
            const auto n = ::write(input, bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0);
            at += static_cast<std::size_t>(n);
        }
    }
    void closeInput() {
        if (input >= 0) ::close(input);
        input = -1;
    }
    // The status word, or none when the output closed without one or nothing came in `limit`.
    std::optional<std::int32_t> status(std::chrono::milliseconds limit = 5s) const {
        pollfd p{output, POLLIN, 0};
        // poll also wakes when the other side hangs up. The read then returns 0 bytes rather than
        // 4, so a renderer that ended without a status gives none at once instead of after the
        // whole limit.
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        std::int32_t word = 0;
        if (::read(output, &word, 4) != 4) return std::nullopt;
        return word;
    }
    // The exit status, or -1 when it does not end within `limit`.
    int exitStatus(std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            // WNOHANG makes this a poll every 10 ms, which lets the limit apply. Once reaped, the
            // pid is cleared so that the destructor does not signal a number the system may have
            // given to another process. An end by signal is reported as 128 plus its number:
            // SIGKILL, 9, gives 137.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
};

// 20 ms of a half-scale sine as 16-bit mono at 16 kHz: 320 samples, 640 bytes. `index` sets the
// time of the first sample, so packets with consecutive indices join without a jump in phase.
std::vector<std::uint8_t> tonePacket(std::uint32_t index, double hertz = 1000) {
    std::vector<std::uint8_t> p(640);
    for (int i = 0; i < 320; ++i) {
        const double t = (double(index) * 320 + i) / 16000.0;
        const auto v = static_cast<std::int16_t>(std::lrint(0.5 * 32767 * std::sin(2 * std::numbers::pi * hertz * t)));
        // Low byte first. The cast to unsigned keeps the bit pattern of negative samples: -2
        // becomes 0xfffe and is stored as fe, ff.
        p[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xff);
        p[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    }
    return p;
}

// Amplitude of `hertz` in the loudest quarter second of a float mono 16 kHz recording: the recorder starts
// late and a loaded machine leaves gaps, so the whole file understates a tone that did arrive.
double amplitudeAt(const std::string& path, double hertz) {
    std::vector<float> samples;
    {
        std::ifstream again(path, std::ios::binary);
        again.seekg(0, std::ios::end);
        const auto size = static_cast<std::size_t>(again.tellg());
        again.seekg(0);
        samples.resize(size / sizeof(float));
        again.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    }
    // The window is 4000 samples, 0.25 s at 16 kHz, and moves on by 400 samples, 25 ms. A
    // recording shorter than one window fails the test and counts as amplitude 0.
    constexpr std::size_t window = 4000, step = 400;
    if (samples.size() < window) {
        ADD_FAILURE() << path << " holds " << samples.size() << " samples";
        return 0;
    }
    std::size_t from = 0;
    double loudest = -1;
    for (std::size_t at = 0; at + window <= samples.size(); at += step) {
        double energy = 0;
        for (std::size_t n = at; n < at + window; ++n) energy += double(samples[n]) * samples[n];
        if (energy > loudest) {
            loudest = energy;
            from = at;
        }
    }
    // Correlating with both a sine and a cosine makes the result independent of the tone's phase,
    // which depends on when the recorder started. The factor 2 / window turns the sum into the
    // amplitude of the sine. A window holds 250 cycles of 1000 Hz and 375 of 1500 Hz, both whole
    // numbers, so a clean tone at one hardly shows at the other.
    double s = 0, c = 0;
    for (std::size_t n = from; n < from + window; ++n) {
        s += samples[n] * std::sin(2 * std::numbers::pi * hertz * double(n) / 16000.0);
        c += samples[n] * std::cos(2 * std::numbers::pi * hertz * double(n) / 16000.0);
    }
    return 2 * std::sqrt(s * s + c * c) / double(window);
}

// Starts parec with its standard output going to `path`, in the format amplitudeAt reads: raw mono
// floats at 16 kHz. Returns the pid, which the caller has to end, or -1 when it could not be
// started.
pid_t recordSource(const std::string& server, const std::string& source, const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {"parec", "--server=" + server, "--device=" + source, "--raw", "--format=float32le",
                                     "--rate=16000", "--channels=1", "--latency-msec=20"};
    // These pointers lead into the strings of `args`, which must stay alive and unchanged until
    // the spawn returns. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "parec", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

class RendererTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The test and the renderers it starts share one base id, of their own.
        setenv("VEXA_BUNDLE_IDENTIFIER", ("dev.quenmor.vexa.test-microphone-" + std::to_string(::getpid())).c_str(), 1);
        // Without this, a write to a renderer that has already exited would end the whole test
        // process instead of returning an error.
        std::signal(SIGPIPE, SIG_IGN);
    }
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        server = PrivateSoundServer::start(true);
        // A machine without a usable server skips these tests instead of failing them. TearDown
        // still runs after a skip, and resetting the empty pointers there does nothing.
        if (!server) GTEST_SKIP() << "no private sound server";
        modules = std::make_unique<SoundServerModules>("test", server->address());
    }
    void TearDown() override {
        // Released in the reverse order of SetUp, since `modules` was made for the address of
        // `server`.
        modules.reset();
        server.reset();
    }
    // Names of the loaded modules that name the base id.
    std::size_t ourModules() {
        std::size_t n = 0;
        // A list that cannot be read counts as no modules.
        for (const auto& m : modules->modules().value_or(std::vector<SoundServerModules::Module>{}))
            if (m.argument.find(microphoneBaseId()) != std::string::npos) ++n;
        return n;
    }
    // Frames of the tone for `seconds`, at the pace of real time, written in pieces of odd sizes.
    void playTone(const Renderer& r, double seconds, std::uint32_t first = 1) {
        // The four pieces add up to 652 bytes, the frame size that the RendererFrame test accepts.
        // Each frame therefore arrives in four parts, cut after 7, 308 and 313 bytes, and the
        // reader has to put it together again.
        const std::size_t pieces[] = {7, 301, 5, 339};
        std::size_t piece = 0;
        std::vector<std::uint8_t> stream;
        const auto start = std::chrono::steady_clock::now();
        // 50 frames make one second: 0.5 s gives 25 frames and 3.0 s gives 150.
        const auto count = static_cast<std::uint32_t>(seconds * 50);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Each wake-up is computed from the start, so a late one does not delay those after
            // it. The stamp is taken after the wait because a frame's age decides whether
            // parseRendererFrame keeps it.
            std::this_thread::sleep_until(start + i * 20ms);
            auto frame = encodeRendererFrame(rawMonotonicNanoseconds(), first + i, tonePacket(i));
            stream.insert(stream.end(), frame.begin(), frame.end());
            while (stream.size() >= pieces[piece % 4]) {
                r.write(std::span(stream).first(pieces[piece % 4]));
                stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(pieces[piece % 4]));
                ++piece;
            }
        }
        r.write(stream);
    }

    std::unique_ptr<PrivateSoundServer> server;
    std::unique_ptr<SoundServerModules> modules;
};

TEST_F(RendererTest, PublishesASourceAndRemovesItAtTheEnd) {
    auto r = Renderer::launch();
    const std::uint8_t start = kRendererStartByte;
    r.write(std::span(&start, 1));
    // Waiting for the status puts the steps in order: the source is looked up right after it, with
    // no further wait.
    ASSERT_EQ(r.status(), 0);
    auto source = modules->source(microphoneBaseId());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->description, "VEXA Microphone");
    EXPECT_EQ(source->channels, 1);
    // One running renderer accounts for two loaded modules. The other tests use the same count to
    // tell whether a renderer's modules are still there.
    EXPECT_EQ(ourModules(), 2u);

    // Frames in pieces of odd sizes, a partial frame, then the end of the input.
    playTone(r, 0.5);
    // 100 bytes are less than one frame, so the input ends in the middle of a frame and the
    // leftover must not keep the renderer from cleaning up.
    const std::vector<std::uint8_t> partial(100, 1);
    r.write(partial);
    r.closeInput();
    // The exit is awaited before counting, because the renderer is expected to unload its modules
    // before it ends.
    EXPECT_EQ(r.exitStatus(), 1);
    EXPECT_EQ(ourModules(), 0u);
    EXPECT_FALSE(modules->source(microphoneBaseId()));
}

TEST_F(RendererTest, TheSourceCarriesTheForwardedTone) {
    auto r = Renderer::launch();
    const std::uint8_t start = kRendererStartByte;
    r.write(std::span(&start, 1));
    ASSERT_EQ(r.status(), 0);
    const auto path = server->folder() + "/recorded.raw";
    const auto recorder = recordSource(server->address(), microphoneBaseId(), path);
    ASSERT_GT(recorder, 0);
    playTone(r, 3.0);
    // Gives the last frames time to reach the recorder before it is stopped; the file is read once
    // the recorder has been told to end.
    std::this_thread::sleep_for(200ms);
    platform::audio::testing::endProcess(recorder);
    // The tone was made with amplitude 0.5, so 0.2 leaves room for losses on the way. The check at
    // 1500 Hz shows that the level belongs to the tone and is not noise spread over the spectrum.
    EXPECT_GT(amplitudeAt(path, 1000), 0.2);
    EXPECT_LT(amplitudeAt(path, 1500), 0.02);
}

TEST_F(RendererTest, WithoutTheStartByteItExitsSilently) {
    // Two ways to lack the start byte: the input ends with nothing in it, or it holds a different
    // byte.
    for (const std::vector<std::uint8_t>& first : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{2}}) {
        SCOPED_TRACE(first.size());
        auto r = Renderer::launch();
        r.write(first);
        r.closeInput();
        EXPECT_EQ(r.exitStatus(), 1);
        // The process has already been reaped here, so its side of the pipe is closed and anything
        // it wrote would still be waiting. No status therefore means that it wrote no complete
        // word.
        EXPECT_EQ(r.status(100ms), std::nullopt);
        EXPECT_EQ(ourModules(), 0u);
    }
}

TEST_F(RendererTest, ASecondRendererIsBusyAndLeavesTheFirstAlone) {
    const std::uint8_t start = kRendererStartByte;
    auto first = Renderer::launch();
    first.write(std::span(&start, 1));
    ASSERT_EQ(first.status(), 0);
    auto second = Renderer::launch();
    second.write(std::span(&start, 1));
    EXPECT_EQ(second.status(), static_cast<std::int32_t>(ScreenMicrophoneError::busy));
    EXPECT_EQ(second.exitStatus(), 1);
    // Still the two modules of the first renderer: the refused one neither added its own nor
    // removed those.
    EXPECT_EQ(ourModules(), 2u);
    EXPECT_TRUE(modules->source(microphoneBaseId()));
}

TEST_F(RendererTest, ItEndsWhenItsSourceIsUnloaded) {
    const std::uint8_t start = kRendererStartByte;
    auto r = Renderer::launch();
    r.write(std::span(&start, 1));
    ASSERT_EQ(r.status(), 0);
    auto source = modules->source(microphoneBaseId());
    ASSERT_TRUE(source && source->ownerModule);
    // The input stays open here, so the renderer cannot learn of this from its pipe. It has to
    // notice the loss itself, end, and take its remaining module with it.
    ASSERT_TRUE(modules->unload(*source->ownerModule));
    EXPECT_EQ(r.exitStatus(), 1);
    EXPECT_EQ(ourModules(), 0u);
}

TEST(RendererFrame, StaleAndMisSizedFramesAreNoFrames) {
    const auto packet = tonePacket(0);
    // The current time is passed to the parser, so the ages below are exact and do not depend on
    // how fast the test runs.
    const std::uint64_t now = 10'000'000'000ull;
    struct Case {
        const char* name;
        std::uint64_t stamp;
        std::size_t size;
        bool kept;
    };
    // The age limit is exclusive: 399,999,999 ns is kept and 400,000,000 ns is not. A stamp just 1
    // ns ahead of `now` is refused as well.
    const Case cases[] = {
        {"fresh", now - 1'000'000, 652, true},
        {"399 ms old", now - 399'999'999, 652, true},
        {"400 ms old", now - 400'000'000, 652, false},
        {"from the future", now + 1, 652, false},
        {"short", now, 651, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = encodeRendererFrame(c.stamp, 77, packet);
        // Leaves a 652-byte frame whole and cuts the last byte off for the short case.
        frame.resize(c.size);
        auto parsed = parseRendererFrame(frame, now);
        ASSERT_EQ(parsed.has_value(), c.kept);
        if (parsed) {
            EXPECT_EQ(parsed->sequence, 77u);
            EXPECT_EQ(parsed->packet, packet);
        }
    }
}

// Runs the device inside the test process against the same private server, while the renderer it
// starts is the built program.
class DeviceTest : public RendererTest {
protected:
    std::shared_ptr<ScreenMicrophoneDevice> makeDevice() {
        ScreenMicrophoneDevice::Options options;
        options.executable = appBinary();
        options.server = server->address();
        // The store is shared with the fixture, so a test can watch the device set and clear the
        // clean-up key, or set it beforehand.
        options.defaults = defaults;
        return ScreenMicrophoneDevice::create(std::move(options));
    }
    // Runs the device's start on the main loop; the error it ended with, or none.
    std::optional<std::string> start(const std::shared_ptr<ScreenMicrophoneDevice>& device) {
        std::optional<std::string> error;
        bool done = false;
        // The lambda captures nothing and takes all it needs as parameters. A coroutine keeps its
        // parameters in its own frame, whereas captures would stay in the lambda object and be
        // gone if the task outlived it.
        auto task = [](std::shared_ptr<ScreenMicrophoneDevice> d, std::optional<std::string>* e, bool* flag) -> Task<void> {
            try {
                co_await d->start();
            } catch (const ScreenMicrophoneFailure& f) {
                *e = "failure " + std::to_string(f.code());
            } catch (const CancellationError&) {
                *e = "cancelled";
            } catch (const std::exception& x) {
                *e = x.what();
            }
            *flag = true;
        };
        handle = spawn(task(device, &error, &done));
        MainLoop::runUntil([&] { return done; }, 10s);
        return error;
    }
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    TaskHandle handle;
};

TEST_F(DeviceTest, TheAppStreamsFramesAndCleansUpAfterAKilledRenderer) {
    auto device = makeDevice();
    int failures = 0;
    device->setOnFailure([&] { ++failures; });
    ASSERT_EQ(start(device), std::nullopt);
    EXPECT_TRUE(device->readyForSamples());
    // The key is stored while the renderer runs, so a later launch can tell that modules may have
    // been left behind.
    EXPECT_TRUE(kHalNeedsCleanupKey.get(*defaults));

    const auto path = server->folder() + "/device.raw";
    const auto recorder = recordSource(server->address(), microphoneBaseId(), path);
    const auto begin = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < 150; ++i) {
        // Waits by running the main loop, not by sleeping, so the device's own tasks go on between
        // frames. 150 frames at 20 ms make 3 s of tone.
        MainLoop::runUntil([&] { return std::chrono::steady_clock::now() >= begin + i * 20ms; }, 1s);
        device->receive(i + 1, tonePacket(i));
    }
    // The condition stays false, so this runs the loop for the full 200 ms.
    MainLoop::runUntil([] { return false; }, 200ms);
    EXPECT_EQ(device->pendingFrames(), 0u);  // the renderer reads what it is given
    platform::audio::testing::endProcess(recorder);
    EXPECT_GT(amplitudeAt(path, 1000), 0.2);

    // A killed renderer tears nothing down itself: the app unloads what it left, under the lock.
    ASSERT_TRUE(device->rendererPid());
    ::kill(*device->rendererPid(), SIGKILL);
    // The modules and the key are checked straight after this without another wait, so the
    // clean-up has to be finished by the time the callback is called.
    EXPECT_TRUE(MainLoop::runUntil([&] { return failures == 1; }, 5s));
    EXPECT_FALSE(device->readyForSamples());
    EXPECT_EQ(ourModules(), 0u);
    EXPECT_FALSE(defaults->has(kHalNeedsCleanupKey.key));
}

TEST_F(DeviceTest, TheLaunchCleanUpLeavesARunningRendererAlone) {
    const std::uint8_t startByte = kRendererStartByte;
    auto r = Renderer::launch();
    r.write(std::span(&startByte, 1));
    ASSERT_EQ(r.status(), 0);
    kHalNeedsCleanupKey.set(*defaults, true);
    // The running renderer holds the lock, and whoever fails to get it must not clean up, even
    // with the key set.
    EXPECT_FALSE(ScreenMicrophoneDevice::acquireRendererLock());
    // A second app's device finds the renderer busy.
    auto device = makeDevice();
    EXPECT_EQ(start(device), "failure 2");
    EXPECT_EQ(ourModules(), 2u);
    EXPECT_TRUE(kHalNeedsCleanupKey.get(*defaults));

    // Killed, its modules stay until someone cleans up under the lock.
    ::kill(r.pid, SIGKILL);
    // Reaps the killed process, so it is certainly gone before the lock is tried. It also clears
    // the pid, which leaves the destructor nothing to kill.
    r.exitStatus();
    EXPECT_EQ(ourModules(), 2u);
    auto lock = ScreenMicrophoneDevice::acquireRendererLock();
    ASSERT_TRUE(lock);
    // Called with the lock held, so no renderer can start while its modules are being removed. The
    // lock is a file descriptor that the caller closes afterwards.
    EXPECT_TRUE(ScreenMicrophoneDevice::destroyLeftoverDevices(*defaults, server->address()));
    ::close(*lock);
    EXPECT_EQ(ourModules(), 0u);
    EXPECT_FALSE(defaults->has(kHalNeedsCleanupKey.key));
}

TEST_F(DeviceTest, ARendererThatEndsWithoutAStatusIsUnavailable) {
    ScreenMicrophoneDevice::Options options;
    // This program exits at once without writing, so the device sees its output close with no
    // status in it.
    options.executable = "/bin/true";
    options.defaults = defaults;
    auto device = ScreenMicrophoneDevice::create(std::move(options));
    EXPECT_EQ(start(device), "failure 1");
    EXPECT_FALSE(device->rendererPid());
}

}  // namespace
}  // namespace vexa::screen
