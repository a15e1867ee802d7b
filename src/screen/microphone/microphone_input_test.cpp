// The viewer's input against a private sound server whose default source is a remap of a null output
// that pacat feeds.
#include "screen/microphone/microphone_input.h"

#include "screen/microphone/microphone_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/main_loop.h"
#include "platform/audio/sound_server_modules.h"
#include "platform/audio/testing/private_sound_server.h"
#include "platform/capture/testing/logind_mock.h"

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;
using platform::audio::SoundServerModules;
using platform::audio::testing::PrivateSoundServer;

// Gives each test a sound server of its own. The remap stands between the null output and the
// input because the input refuses a monitor as its source; viewer-mic carries the same audio under
// a source it accepts.
class InputTest : public ::testing::Test {
public:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        server = PrivateSoundServer::start(true);
        if (!server) GTEST_SKIP() << "no private sound server";
        modules = std::make_unique<SoundServerModules>("test", server->address());
        // Loaded first, since the remap below names this output's monitor as its master.
        ASSERT_TRUE(modules->load("module-null-sink", "sink_name=mic rate=48000 channels=2").index);
        ASSERT_TRUE(modules->load("module-remap-source", "master=mic.monitor source_name=viewer-mic").index);
        // A null output whose only reader is a remap renders in blocks of seconds: hold it short.
        ASSERT_TRUE(modules->holdLatency("mic.monitor", 20));
        ASSERT_TRUE(modules->restartOutput("mic"));
        pactl("set-default-sink mic");
        pactl("set-default-source viewer-mic");
    }
    void TearDown() override {
        // The tone is stopped while its server still runs, and the modules go before the server
        // they were loaded into. Tests that play no tone leave the id at -1.
        if (tone > 0) platform::audio::testing::endProcess(tone);
        modules.reset();
        server.reset();
    }
    // A failed ASSERT only leaves this helper, and the test goes on. The command's own output is
    // discarded, so the message names the command.
    void pactl(const std::string& command) {
        ASSERT_EQ(std::system(("pactl --server=" + server->address() + " " + command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
    // Runs the input's start; its failure, or none.
    std::optional<MicrophoneFailure> start(SoundServerMicrophoneInput& input, std::shared_ptr<ScreenMicrophoneTap> tap) {
        std::optional<MicrophoneFailure> failure;
        bool done = false;
        // The coroutine takes its data as parameters, which are copied into its frame; captures
        // would live in the lambda object and not in the frame.
        auto run = [](SoundServerMicrophoneInput* i, std::shared_ptr<ScreenMicrophoneTap> t, std::optional<MicrophoneFailure>* f,
                      bool* flag) -> Task<void> {
            try {
                co_await i->start(t);
            } catch (const MicrophoneCaptureError& e) {
                *f = e.failure();
            }
            *flag = true;
        };
        handle = spawn(run(&input, std::move(tap), &failure, &done));
        MainLoop::runUntil([&] { return done; }, 5s);
        return failure;
    }
    // Reads the tap's chunks for `span`; the last chunk's end slot and how many came.
    std::pair<double, int> read(const std::shared_ptr<ScreenMicrophoneTap>& tap, Duration span) {
        // Shared with the reader: a chunk handed over on the sound server's thread just before the cancel
        // still resumes it, later, and it must not write into a returned frame.
        struct Read {
            double end = 0;
            int count = 0;
            bool stop = false;
        };
        auto state = std::make_shared<Read>();
        auto run = [](std::shared_ptr<MicrophoneChunkStream> s, std::shared_ptr<Read> r) -> Task<void> {
            // The flag is checked before each wait, so a reader resumed after the cancel counts
            // that one chunk and then leaves.
            while (!r->stop) {
                auto chunk = co_await s->next();
                if (!chunk) co_return;
                r->end = chunk->end;
                ++r->count;
            }
        };
        auto h = spawn(run(tap->chunks(), state));
        // The condition never holds, so the main loop runs for the whole span and goes on serving
        // the reader. The tests use the same form as a pause.
        MainLoop::runUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(span));
        // Set before the cancel, so that a reader which still resumes finds it and does not wait
        // for another chunk.
        state->stop = true;
        h.cancel();
        // Waiting for the reader to end keeps a later read of the same tap from competing with it
        // for chunks.
        MainLoop::runUntil([&] { return h.isDone(); }, 5s);
        return {state->end, state->count};
    }

    std::unique_ptr<PrivateSoundServer> server;
    std::unique_ptr<SoundServerModules> modules;
    pid_t tone = -1;
    TaskHandle handle;
};

TEST_F(InputTest, RecordsTheDefaultSourceAndNoticesARouteChange) {
    tone = platform::audio::testing::playTone(server->address(), 1000, 20, server->folder());
    SoundServerMicrophoneInput input(server->address());
    auto tap = std::make_shared<ScreenMicrophoneTap>();
    ASSERT_EQ(start(input, tap), std::nullopt);
    auto [end, count] = read(tap, 1s);
    // A low bound for one second at about 50 slots a second, which leaves room for a slow start.
    EXPECT_GT(count, 10);
    EXPECT_NO_THROW(input.verify());
    // viewer-mic is made from this monitor and still exists, so the recording could go on; the
    // change of default alone has to make verify throw.
    pactl("set-default-source mic.monitor");
    // verify only reads what the server's events left, so the event needs time to arrive first.
    MainLoop::runUntil([] { return false; }, 300ms);
    EXPECT_THROW(input.verify(), MicrophoneCaptureError);
    input.stop();
}

TEST_F(InputTest, ASuspendedSourceShowsAsAGapOnTheSlots) {
    tone = platform::audio::testing::playTone(server->address(), 1000, 20, server->folder());
    SoundServerMicrophoneInput input(server->address());
    auto tap = std::make_shared<ScreenMicrophoneTap>();
    ASSERT_EQ(start(input, tap), std::nullopt);
    auto before = read(tap, 500ms);
    // The input is not restarted around the suspension, so both readings come from one recording
    // and one tap, and their end slots can be compared.
    pactl("suspend-source viewer-mic 1");
    MainLoop::runUntil([] { return false; }, 1s);
    pactl("suspend-source viewer-mic 0");
    // From the end of the first reading to the end of this one is about 1.5 s, or 75 slots at 50 a
    // second. If the silent second were not counted, the difference would be about 25; the bound
    // is 65.
    auto after = read(tap, 500ms);
    // About 2 s of slots went by in all, though only about 1 s of audio came.
    EXPECT_GT(after.first - before.first, 50 * 1.3);
    input.stop();
}

TEST_F(InputTest, RefusesThisAppsDeviceAndMonitors) {
    struct Case {
        const char* name;
        std::function<void(InputTest&)> setUp;
    };
    // The cases share one server and build up on it: each only has to make its own source the
    // default. Every start is refused before recording, so nothing runs on into the next case.
    const std::vector<Case> cases = {
        {"a monitor", [](InputTest& t) { t.pactl("set-default-source mic.monitor"); }},
        {"the forwarded microphone",
         [](InputTest& t) {
             // The name "forwarded" holds no marker, so this case rests on the description.
             ASSERT_TRUE(t.modules->load("module-remap-source",
                                         "master=mic.monitor source_name=forwarded source_properties='device.description=\"VEXA Microphone\"'")
                             .index);
             t.pactl("set-default-source forwarded");
         }},
        {"a name of this app's devices",
         [](InputTest& t) {
             // Here the name carries the marker.
             ASSERT_TRUE(t.modules->load("module-remap-source", "master=mic.monitor source_name=x.screen-microphone.1").index);
             t.pactl("set-default-source x.screen-microphone.1");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp(*this);
        SoundServerMicrophoneInput input(server->address());
        EXPECT_EQ(start(input, std::make_shared<ScreenMicrophoneTap>()), MicrophoneFailure::unsafeInput);
    }
}

TEST_F(InputTest, TheCaptureStopsOnceForARouteChangeOrSleep) {
    auto logind = platform::capture::testing::LogindMock::start();
    if (!logind) GTEST_SKIP() << "no logind mock";
    tone = platform::audio::testing::playTone(server->address(), 1000, 20, server->folder());
    struct Case {
        const char* name;
        std::function<void(InputTest&)> change;
    };
    // A plain pointer for the lambda to copy; logind keeps ownership and outlives the cases.
    platform::capture::testing::LogindMock* mock = logind.get();
    const std::vector<Case> cases = {
        {"another default source", [](InputTest& t) { t.pactl("set-default-source mic.monitor"); }},
        {"the system prepares to sleep", [mock](InputTest&) { mock->prepareForSleep(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves the monitor as default, and the next start would be refused with
        // unsafeInput without this.
        pactl("set-default-source viewer-mic");
        auto capture = ScreenMicrophoneCapture::create(std::make_shared<SoundServerMicrophoneInput>(server->address()));
        std::vector<std::string> failures;
        std::vector<std::uint32_t> sent;
        bool started = false;
        auto run = [](std::shared_ptr<ScreenMicrophoneCapture> capture, std::vector<std::string>* failures,
                      std::vector<std::uint32_t>* sent, bool* started) -> Task<void> {
            auto starting = capture->start(
                [sent](std::uint32_t n, std::vector<std::uint8_t>) -> Task<void> {
                    sent->push_back(n);
                    co_return;
                },
                [failures](std::exception_ptr e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const MicrophoneCaptureError& x) {
                        // Failures are kept as names so that the whole list can be compared; any
                        // other exception type becomes "other" and fails the test.
                        failures->push_back(microphoneFailureName(x.failure()));
                    } catch (...) {
                        failures->push_back("other");
                    }
                });
            co_await std::move(starting);
            *started = true;
        };
        handle = spawn(run(capture, &failures, &sent, &started));
        // More than ten packets sent shows that audio is flowing, so the failure that follows
        // comes from the change and not from the start.
        ASSERT_TRUE(MainLoop::runUntil([&] { return started && sent.size() > 10; }, 5s));
        c.change(*this);
        EXPECT_TRUE(MainLoop::runUntil([&] { return !failures.empty(); }, 3s));
        // Runs on after the first failure so that a second report would show up; the list below
        // must hold exactly one entry. Sleep is expected under the same name as a new default
        // source.
        MainLoop::runUntil([] { return false; }, 300ms);
        EXPECT_EQ(failures, std::vector<std::string>{"routeChanged"});
        EXPECT_FALSE(capture->running());
    }
}

}  // namespace
}  // namespace vexa::screen
