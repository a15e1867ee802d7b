/*
 * Runs the sender with real captures over a scripted sound source and a scripted link, and checks
 * which packets go out and what a failure leaves behind. A Rig ties the parts together: audio fed
 * to the source passes through the capture and the sender and shows up as advances recorded by the
 * link. Since that work finishes on the main loop, the tests turn the loop until a condition holds
 * and drain it before checking that nothing more happened. The last two tests address the capture
 * itself: its list of excluded processes and a stop during its start.
 */
#include "audio/screen_audio_sender.h"

#include <gtest/gtest.h>

#include "audio/testing/scripted_audio.h"
#include "base/debug_log.h"
#include "base/main_loop.h"

namespace vexa::audio {
namespace {

using testing::ScriptedAudioLink;
using testing::ScriptedSystemAudio;

// Matches the end of an entry, so text in front of the message does not matter. The store is
// shared, so callers compare counts from before and after instead of expecting a fixed number.
int logged(const std::string& line) {
    int n = 0;
    for (const auto& e : DebugLogStore::shared().entries())
        if (e.line.ends_with(line)) ++n;
    return n;
}

struct Rig {
    std::shared_ptr<ScriptedSystemAudio> audio = std::make_shared<ScriptedSystemAudio>();
    std::shared_ptr<ScriptedAudioLink> link = std::make_shared<ScriptedAudioLink>();
    // The capture's display check reads this set when it is called, so a test can make a display
    // unknown or known again after the Rig is built.
    std::set<std::uint32_t> displays{1, 2};
    // Declared last, so it is destroyed first, while the source, the link and the set its factory
    // refers to still exist. The factory captures `this`, so a Rig must stay where it was built.
    std::shared_ptr<ScreenAudioSender> sender = ScreenAudioSender::create(link, [this] {
        return ScreenSystemAudioCapture::create({audio, [this](std::uint32_t id) { return displays.contains(id); }});
    });

    std::size_t started() const { return audio->recordings().size(); }
    // ASSERT leaves just this helper when it fails; the calling test goes on.
    void waitForStart(std::size_t n) { ASSERT_TRUE(MainLoop::runUntil([&] { return started() >= n; })); }
    void waitForSends(std::size_t n) {
        ASSERT_TRUE(MainLoop::runUntil([&] { return link->advances.size() >= n; })) << link->advances.size();
    }
};

TEST(ScreenAudioSender, ForwardsEveryPacketOfOneCaptureForTheNamedDisplay) {
    Rig rig;
    rig.sender->start(1);
    rig.sender->start(1);
    rig.waitForStart(1);
    MainLoop::drain();
    EXPECT_EQ(rig.started(), 1u) << "the same display twice starts one capture";
    rig.audio->feed(3);
    rig.waitForSends(3);
    EXPECT_EQ(rig.link->advances, (std::vector<std::uint32_t>{1, 1, 1}));

    // To another display: the first capture stops before the second starts, and its late audio is lost.
    const auto first = rig.audio->recordings().front();
    rig.sender->start(2);
    EXPECT_TRUE(first->stopped);
    // Samples handed to the stopped recording, 960 frames of two channels. The final count of four
    // sends, three before the switch and one after, shows that they went nowhere.
    first->handlers.samples(std::vector<float>(1920, 0.1f).data(), 960);
    rig.waitForStart(2);
    rig.audio->feed(1);
    rig.waitForSends(4);
    MainLoop::drain();
    EXPECT_EQ(rig.link->advances.size(), 4u);
    EXPECT_EQ(rig.link->advances.back(), 1u) << "numbering starts again with each capture";

    rig.sender->start(std::nullopt);
    // `start` stops the capture before it returns, so no turn of the main loop is needed here.
    EXPECT_TRUE(rig.audio->recordings().back()->stopped);
    EXPECT_FALSE(rig.sender->capture());
}

TEST(ScreenAudioSender, AFailureIsLoggedStopsSendingAndTellsAViewerThatStillAsks) {
    const struct {
        const char* name;
        bool unknownDisplay;
        bool serverFails;
        // Index of the send that fails, counted from 0: with 2, three packets are fed, two go
        // through and the third fails.
        std::optional<std::size_t> failingSend;
        bool requested;
        const char* line;
        int reports;
    } cases[] = {
        {"an unknown display", true, false, std::nullopt, true, "host.screen.audio.failed code=0", 1},
        {"no sound server", false, true, std::nullopt, true, "host.screen.audio.failed code=-1", 1},
        {"a failed send", false, false, 2, true, "host.screen.audio.failed code=-1", 1},
        {"a viewer that no longer asks", false, false, 0, false, "host.screen.audio.failed code=-1", 0},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.unknownDisplay) rig.displays.clear();
        rig.audio->failStarts = c.serverFails;
        rig.link->failingSend = c.failingSend;
        rig.link->requested = c.requested;
        // Three of the cases log the same line, so the count must be taken anew for each case.
        const int before = logged(c.line);
        rig.sender->start(1);
        if (c.failingSend) {
            rig.waitForStart(1);
            rig.audio->feed(static_cast<int>(*c.failingSend) + 1);
        }
        // The display is cleared in the same step that logs the failure, while the report runs in
        // a later task; the drain below lets that task finish before reports are counted.
        ASSERT_TRUE(MainLoop::runUntil([&] { return !rig.sender->displayID(); })) << c.name;
        MainLoop::drain();
        EXPECT_EQ(logged(c.line), before + 1) << c.name;
        EXPECT_EQ(rig.link->reports, c.reports) << c.name;
        EXPECT_FALSE(rig.sender->capture()) << c.name;
        if (c.failingSend) {
            EXPECT_TRUE(rig.audio->recordings().back()->stopped) << c.name;
            rig.audio->feed(1);
            MainLoop::drain();
            // The failing send is recorded too, so index 2 leaves three advances, and the packet
            // fed after the failure adds none.
            EXPECT_EQ(rig.link->advances.size(), *c.failingSend + 1) << c.name << ": nothing after the failure";
        }
        // The next evaluation with the same display starts afresh.
        rig.displays = {1};
        rig.audio->failStarts = false;
        rig.sender->start(1);
        // The capture is set as soon as `start` returns, before its start-up has finished.
        EXPECT_TRUE(rig.sender->capture()) << c.name;
    }
}

TEST(ScreenSystemAudioCapture, ExcludedProcessesReachEveryRunningRecording) {
    Rig rig;
    rig.sender->start(1);
    rig.waitForStart(1);
    MainLoop::drain();
    // The recording may still be handing itself back to the main thread: the exclusion reaches it either way.
    ScreenSystemAudioCapture::addExcludedProcess(4242);
    EXPECT_TRUE(MainLoop::runUntil([&] { return rig.audio->recordings().back()->excluded == std::set<pid_t>{4242}; }));
    // The list belongs to the class and outlives this Rig, so the process is taken out again to
    // leave it empty for other tests.
    ScreenSystemAudioCapture::removeExcludedProcess(4242);
    EXPECT_TRUE(rig.audio->recordings().back()->excluded.empty());
    EXPECT_TRUE(ScreenSystemAudioCapture::excludedProcessIDs().empty());
}

TEST(ScreenSystemAudioCapture, AStopWhileStartingCancelsTheStartAndDeliversNothing) {
    auto audio = std::make_shared<ScriptedSystemAudio>();
    auto capture = ScreenSystemAudioCapture::create({audio, [](std::uint32_t) { return true; }});
    int packets = 0;
    bool cancelled = false;
    // Takes what it needs as parameters, since a coroutine's frame holds its parameters, whereas a
    // lambda's captures stay in the lambda object.
    auto starting = [](std::shared_ptr<ScreenSystemAudioCapture> c, int* packets, bool* cancelled) -> Task<void> {
        try {
            auto start = c->start(
                1,
                [packets](ScreenAudioPacket) -> Task<void> {
                    ++*packets;
                    co_return;
                },
                [](std::exception_ptr) {});
            co_await std::move(start);
        } catch (const CancellationError&) {
            *cancelled = true;
        }
    };
    auto handle = spawn(starting(capture, &packets, &cancelled));
    // The main loop gets no turn between the spawn and this stop, so the stop meets a start that
    // is still under way.
    capture->stop();
    ASSERT_TRUE(MainLoop::runUntil([&] { return cancelled; }));
    ASSERT_EQ(audio->recordings().size(), 1u);
    EXPECT_TRUE(audio->recordings().front()->stopped) << "the recording that did start is stopped again";
    audio->recordings().front()->handlers.samples(std::vector<float>(1920).data(), 960);
    MainLoop::drain();
    EXPECT_EQ(packets, 0);
}

}  // namespace
}  // namespace vexa::audio
