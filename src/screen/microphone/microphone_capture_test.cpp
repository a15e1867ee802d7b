/*
 * Drives a capture through a scripted input and a test clock, so ages, gaps and timeouts are exact
 * and no device is needed. A test starts the capture, pushes 20 ms chunks into the tap that the
 * input was handed, and reads the packet numbers and failure names which the callbacks stored in
 * the fixture. `feed` needs a start that succeeded, since only then does the input hold a tap.
 */
#include "screen/microphone/microphone_capture.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;

class ScriptedInput : public ScreenMicrophoneInput {
public:
    Task<bool> requestAccess() override { co_return allowed; }
    Task<void> start(std::shared_ptr<ScreenMicrophoneTap> t) override {
        if (startError) throw MicrophoneCaptureError(*startError);
        tap = t;
        co_return;
    }
    void verify() override {
        if (verifyError) throw MicrophoneCaptureError(*verifyError);
    }
    void stop() override { ++stops; }

    bool allowed = true;
    std::optional<MicrophoneFailure> startError;
    std::optional<MicrophoneFailure> verifyError;
    // Kept after stop(), so a test can still feed a chunk once the capture has ended.
    std::shared_ptr<ScreenMicrophoneTap> tap;
    int stops = 0;
};

class CaptureTest : public ::testing::Test {
public:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override { capture->stop(); }

    // Starts the capture; the start's error, or none.
    std::optional<MicrophoneFailure> start(const std::shared_ptr<ScreenMicrophoneCapture>& c) {
        std::optional<MicrophoneFailure> error;
        bool done = false;
        // Captures nothing: what the coroutine needs goes in as parameters, which its frame
        // copies, so it does not depend on the lambda object staying alive.
        auto run = [](std::shared_ptr<ScreenMicrophoneCapture> c, CaptureTest* t, std::optional<MicrophoneFailure>* e,
                      bool* flag) -> Task<void> {
            try {
                auto starting = c->start(
                    [t](std::uint32_t n, std::vector<std::uint8_t> p) -> Task<void> {
                        EXPECT_EQ(p.size(), 640u);
                        // Recorded before the throw, so a failing send still counts in `sent`.
                        t->sent.push_back(n);
                        if (t->failSend) throw std::runtime_error("send failed");
                        co_return;
                    },
                    [t](std::exception_ptr error) {
                        try {
                            // Rethrown to tell the types apart: a capture error is stored by name,
                            // another exception by its message.
                            std::rethrow_exception(error);
                        } catch (const MicrophoneCaptureError& e) {
                            t->failures.push_back(microphoneFailureName(e.failure()));
                        } catch (const std::exception& e) {
                            t->failures.push_back(e.what());
                        }
                    });
                co_await std::move(starting);
            } catch (const MicrophoneCaptureError& x) {
                *e = x.failure();
            }
            *flag = true;
        };
        handle = spawn(run(c, this, &error, &done));
        MainLoop::runUntil([&] { return done; }, 2s);
        return error;
    }
    // One 20 ms chunk of 16 kHz mono at `sampleTime`, captured `age` ago.
    void feed(std::int64_t sampleTime, Duration age = 0ms, int rate = 16000) {
        // 16000 / 50 = 320 frames, which at two bytes each fill one 640-byte packet.
        auto b = PcmBuffer::make({rate, 1}, rate / 50);
        b.frameLength = rate / 50;
        input->tap->receive(b, MicrophoneAudioTime{sampleTime, double(rate)}, rate / 1000, clock->continuousNow() - age);
        // Lets the packet loop run before returning, so that a test can check `sent` and
        // `failures` right after feeding.
        MainLoop::drain();
    }

    // `clock` and `input` must stay declared before `capture`: members are built in this order and
    // its initializer uses both.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<ScriptedInput> input = std::make_shared<ScriptedInput>();
    std::shared_ptr<ScreenMicrophoneCapture> capture = ScreenMicrophoneCapture::create(input, clock);
    std::vector<std::uint32_t> sent;
    std::vector<std::string> failures;
    bool failSend = false;
    TaskHandle handle;
};

TEST_F(CaptureTest, NumbersFollowTheSlotsAcrossGapsAndDrops) {
    ASSERT_EQ(start(capture), std::nullopt);
    feed(0);
    feed(320);
    feed(640);
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{1, 2, 3}));
    // One second missing in the sample times: the numbers jump by 50.
    feed(960 + 16000);
    // 16960 / 320 is slot 53, and slot 0 carries number 1, hence 54.
    EXPECT_EQ(sent.back(), 54u);
    // A chunk too old is dropped and the next one starts where its slot lies.
    feed(960 + 16000 + 320, 400ms);
    // The dropped chunk lay in slot 17280 / 320 = 54 and takes number 55 with it; this one is in
    // slot 55 and gets 56.
    feed(960 + 16000 + 640);
    EXPECT_EQ(sent.back(), 56u);
    EXPECT_TRUE(failures.empty());
}

TEST_F(CaptureTest, AStartThatCannotRunLeavesNothingRunning) {
    struct Case {
        const char* name;
        std::function<void(ScriptedInput&)> script;
        MicrophoneFailure expected;
    };
    const std::vector<Case> cases = {
        {"access refused", [](ScriptedInput& i) { i.allowed = false; }, MicrophoneFailure::permissionDenied},
        {"the input refuses", [](ScriptedInput& i) { i.startError = MicrophoneFailure::unsafeInput; }, MicrophoneFailure::unsafeInput},
        {"the route changed at once", [](ScriptedInput& i) { i.verifyError = MicrophoneFailure::routeChanged; }, MicrophoneFailure::routeChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto i = std::make_shared<ScriptedInput>();
        c.script(*i);
        auto other = ScreenMicrophoneCapture::create(i, clock);
        EXPECT_EQ(start(other), c.expected);
        EXPECT_FALSE(other->running());
        // One stop is expected even where access was refused or the input's own start threw, so an
        // input must accept stop() without having started.
        EXPECT_EQ(i->stops, 1);
    }
    // The process-wide slot is free again, and taken while one runs.
    ASSERT_EQ(start(capture), std::nullopt);
    EXPECT_EQ(start(ScreenMicrophoneCapture::create(std::make_shared<ScriptedInput>(), clock)), MicrophoneFailure::busy);
    EXPECT_EQ(start(capture), MicrophoneFailure::busy);
    EXPECT_TRUE(capture->running());
}

TEST_F(CaptureTest, FaultsWhileRunningStopAndReportOnce) {
    struct Case {
        const char* name;
        std::function<void(CaptureTest&)> run;
        std::vector<std::string> expected;
    };
    // In the five-second case the chunk fed at 4.8 s is 400 ms old, so it is dropped and does not
    // count as a packet; the clock then reaches 5.2 s. The second systemWillSleep() and the chunk
    // fed after the failed send meet a stopped capture and must add no second report.
    const std::vector<Case> cases = {
        {"the input changes", [](CaptureTest& t) { t.input->verifyError = MicrophoneFailure::routeChanged; t.clock->advance(1s); }, {"routeChanged"}},
        {"the system goes to sleep", [](CaptureTest& t) { t.capture->systemWillSleep(); t.capture->systemWillSleep(); }, {"routeChanged"}},
        {"no packet for five seconds", [](CaptureTest& t) { t.clock->advance(4800ms); t.feed(0, 400ms); t.clock->advance(400ms); }, {"unavailable"}},
        {"the sender fails", [](CaptureTest& t) { t.failSend = true; t.feed(0); t.feed(320); }, {"send failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->stop();
        sent.clear();
        failures.clear();
        failSend = false;
        input = std::make_shared<ScriptedInput>();
        capture = ScreenMicrophoneCapture::create(input, clock);
        ASSERT_EQ(start(capture), std::nullopt);
        c.run(*this);
        EXPECT_EQ(failures, c.expected);
        EXPECT_FALSE(capture->running());
        EXPECT_EQ(input->stops, 1);
        // Only the failing send gets as far as the sender, once; the other faults send nothing.
        EXPECT_LE(sent.size(), 1u);
    }
    // A plain stop reports nothing.
    capture->stop();
    input = std::make_shared<ScriptedInput>();
    capture = ScreenMicrophoneCapture::create(input, clock);
    ASSERT_EQ(start(capture), std::nullopt);
    failures.clear();
    capture->stop();
    // Well past the 0.2 s check and the 5 s limit, so a watchdog that outlived stop() would show
    // up in `failures`.
    clock->advance(10s);
    EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace vexa::screen
