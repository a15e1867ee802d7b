// Against a real sound server of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/audio_output.h"
#include "platform/audio/system_audio.h"
#include "platform/audio/testing/private_sound_server.h"

namespace vexa::platform::audio {
namespace {

using namespace std::chrono_literals;
using testing::PrivateSoundServer;

// Records what arrives, left channel only.
struct Capture {
    // Samples arrive on the sound server's thread while the test measures or clears, so each
    // access to `left` takes this lock.
    std::mutex mutex;
    std::vector<float> left;
    SystemAudio::Handlers handlers() {
        return {.samples =
                    [this](const float* interleaved, int frames) {
                        std::lock_guard lock(mutex);
                        // Frames are left, right, left, right: frame 3 has its left sample at
                        // index 6.
                        for (int i = 0; i < frames; ++i) left.push_back(interleaved[2 * i]);
                    },
                .failed = [](const std::string&) {}};
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return left.size();
    }
    void clear() {
        std::lock_guard lock(mutex);
        left.clear();
    }
    // Mean power of one frequency in what was recorded (Goertzel).
    double power(double hertz) {
        std::lock_guard lock(mutex);
        // The phase step per sample at 48 kHz; 440 Hz gives about 0.0576 radians.
        const double w = 2 * M_PI * hertz / 48000.0;
        double s1 = 0, s2 = 0;
        for (float x : left) {
            const double s = x + 2 * std::cos(w) * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // At least 1, so an empty recording gives a power of 0 and no division by zero.
        const double n = double(std::max<std::size_t>(left.size(), 1));
        // Dividing by the square of the length makes recordings of different lengths comparable: a
        // steady sine of amplitude 0.5 gives about 0.5² / 4 = 0.0625.
        return (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / (n * n);
    }
};

// Polls every 10 ms on the test's thread. The condition is tested before the clock, so one that
// already holds succeeds whatever the limit.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One 20 ms stereo buffer. `offset` is the position of its first frame in the tone: passing i *
// 960 for buffer i lets the sine run on without a jump, which would spread power into other
// frequencies.
PcmBuffer toneBuffer(double hertz, int offset) {
    auto b = PcmBuffer::make({48000, 2}, 960);
    b.frameLength = 960;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 960; ++i)
            b.channel(c)[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hertz * (offset + i) / 48000.0));
    return b;
}

TEST(SoundServer, WithoutAServerNeitherPlaybackNorRecordingStarts) {
    const char* previous = std::getenv("PULSE_SERVER");
    // Copied, because setting the variable below may invalidate the pointer getenv gave.
    const std::string kept = previous ? previous : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/vexa-sound/native", 1);
    auto engine = makeSoundServerEngine("vexa-test");
    EXPECT_THROW(engine->start({48000, 2}), AudioError);
    EXPECT_FALSE(engine->isRunning());
    Capture capture;
    EXPECT_THROW((void)makeSoundServerRecorder("vexa-test")->start({}, capture.handlers()), AudioError);
    if (previous) setenv("PULSE_SERVER", kept.c_str(), 1);
    else unsetenv("PULSE_SERVER");
}

TEST(SoundServer, PlaysScheduledBuffersAndReportsThemRendered) {
    auto server = PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << "pulseaudio is not installed";
    auto engine = makeSoundServerEngine("vexa-test");
    engine->start({48000, 2});
    ASSERT_TRUE(engine->isRunning());
    auto node = engine->node();
    std::atomic<int> rendered = 0;
    // Ten buffers of 960 frames make the 9600 frames that the sample time must reach below.
    for (int i = 0; i < 10; ++i) node->schedule(toneBuffer(440, i * 960), [&] { ++rendered; });
    EXPECT_FALSE(node->isPlaying());
    EXPECT_EQ(rendered.load(), 0) << "nothing plays before the node does";
    node->play();
    ASSERT_TRUE(waitFor([&] { return rendered == 10; }));
    ASSERT_TRUE(node->sampleTime());
    EXPECT_GE(*node->sampleTime(), 9600);
    // After the underrun, new audio plays from now and is reported too.
    node->schedule(toneBuffer(440, 0), [&] { ++rendered; });
    EXPECT_TRUE(waitFor([&] { return rendered == 11; }));
    node->stopPlaying();
    EXPECT_FALSE(node->isPlaying());
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
}

TEST(SoundServer, RecordsWhatPlaysButNotThisProcessNorAnExcludedOne) {
    auto server = PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << "pulseaudio is not installed";
    const auto other = testing::playTone(server->address(), 1000, 30, server->folder());
    ASSERT_GT(other, 0);

    Capture capture;
    auto recording = makeSoundServerRecorder("vexa-test")->start({}, capture.handlers());
    // 48000 frames are one second of sound.
    ASSERT_TRUE(waitFor([&] { return capture.size() >= 48000; }));
    // The 440 Hz program has not started yet, so its power here is only the background. A factor
    // of 100 is 20 dB.
    EXPECT_GT(capture.power(1000), 100 * capture.power(440)) << "the monitor hears the other program";

    // This process plays too: from now on each other program is recorded by itself.
    auto engine = makeSoundServerEngine("vexa-test");
    engine->start({48000, 2});
    auto node = engine->node();
    std::atomic<int> rendered = 0;
    std::atomic<bool> feeding = true;
    std::thread feeder([&] {
        for (int i = 0; feeding; ++i) {
            // The feeder waits while i - rendered is above 3, so at most five buffers, or 100 ms,
            // are outstanding. Playing starts once the first is queued.
            node->schedule(toneBuffer(700, i * 960), [&] { ++rendered; });
            if (i == 0) node->play();
            while (feeding && i - rendered > 3) std::this_thread::sleep_for(5ms);
        }
    });
    const auto excluded = testing::playTone(server->address(), 440, 30, server->folder());
    ASSERT_GT(excluded, 0);
    recording->setExcluded({excluded});
    // More than 20 reported buffers show that over 400 ms of the 700 Hz tone has played, so its
    // absence from the recording means something.
    ASSERT_TRUE(waitFor([&] { return rendered > 20; }));
    std::this_thread::sleep_for(300ms);  // lets the server switch streams; no outcome depends on how long
    // Drops what was recorded before and during the switch, so the next second holds the new
    // streams only.
    capture.clear();
    ASSERT_TRUE(waitFor([&] { return capture.size() >= 48000; }));
    const double wanted = capture.power(1000);
    EXPECT_GT(wanted, 100 * capture.power(700)) << "this process's sound is left out";
    EXPECT_GT(wanted, 100 * capture.power(440)) << "the excluded program's sound is left out";

    // Nothing excluded and nothing of ours playing: back to the monitor, which hears both programs.
    feeding = false;
    // The feeder schedules on the node and counts in `rendered`, so it must end before the engine
    // stops.
    feeder.join();
    engine->stop();
    recording->setExcluded({});
    std::this_thread::sleep_for(300ms);
    capture.clear();
    ASSERT_TRUE(waitFor([&] { return capture.size() >= 48000; }));
    // A loose bound: both programs play equally loud tones, and an excluded 440 Hz would fall
    // below a hundredth of the other.
    EXPECT_GT(capture.power(440), capture.power(1000) / 100);
    recording->stop();
    // Each tone would otherwise run for its full 30 seconds.
    testing::endProcess(other);
    testing::endProcess(excluded);
}

}  // namespace
}  // namespace vexa::platform::audio
