// The video session on both sides, on the test clock, with a scripted connection and stand-in coders
// that record what the session asks of them.
#include "screen/guest_video_session.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/main_loop.h"
#include "screen/guest_video_link.h"
#include "transport/transport_errors.h"

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;
using protocol::GuestCursorMode;
using protocol::GuestVideoCodec;
using protocol::GuestVideoDelivery;
using protocol::GuestVideoQuality;
using protocol::ScreenVideoPreference;
using protocol::ScreenVideoViewport;

// One call the session made on the link. The argument is a short text of what was passed, and the
// time is in seconds on the test clock, counted from one hour of uptime.
struct Call {
    std::string name;
    std::string argument;
    double at = 0;
};

class ScriptedLink : public GuestVideoLink {
public:
    explicit ScriptedLink(std::shared_ptr<TestClock> clock) : clock_(std::move(clock)) {}

    // The call is recorded before its outcome is chosen, so a failing or held send counts as well.
    // The first byte of the packet serves as its identity in the tests, with -1 for an empty
    // packet. Failing takes precedence over holding, and holding over the fixed result.
    Task<GuestVideoDelivery> sendPacket(std::vector<std::uint8_t> packet, std::optional<Uuid>) override {
        record("send", std::to_string(packet.empty() ? -1 : int(packet.front())));
        if (failSends) throw transport::TransportError("send failed");
        if (holdSends) {
            // The send stays suspended until the test resolves its entry in heldSends, and it then
            // returns the result the test passes there instead of the delivery field. This is how
            // a test keeps the session's sending loop busy while more packets arrive.
            auto held = suspendWith<GuestVideoDelivery>(
                [this](Resolver<GuestVideoDelivery> resolver) { heldSends.push_back(resolver); });
            auto result = co_await held;
            co_return result;
        }
        co_return delivery;
    }
    Task<void> requestKeyframe(std::optional<Uuid>) override {
        record("keyframe");
        co_return;
    }
    Task<void> setCodec(GuestVideoCodec codec, std::optional<Uuid>) override {
        record("codec", std::string(protocol::codecText(codec)));
        co_return;
    }
    // Each announcement takes one entry from the front of announceResults, and an empty queue
    // means success. With {false, true} the first call throws, the second gets through and so do
    // later ones. The attempt is recorded before it throws, so tests can time failed attempts too.
    Task<void> setViewerPaused(bool paused, std::optional<Uuid>) override {
        record("paused", paused ? "1" : "0");
        const bool fails = !announceResults.empty() && !announceResults.front();
        if (!announceResults.empty()) announceResults.pop_front();
        if (fails) throw transport::TransportError("lost");
        co_return;
    }
    // The record marks the start of the reset, not its end. While it is held, "reset" is already
    // listed although the session still waits for it.
    Task<void> reset(std::optional<Uuid>) override {
        record("reset");
        if (holdReset) {
            auto held = suspendWith<void>([this](Resolver<void> resolver) { heldReset = resolver; });
            co_await held;
        }
        co_return;
    }
    // The handler is tested before it is moved from. An empty one is recorded under its own name,
    // so tests can tell that the session detached itself from the link.
    void setOnPacket(std::function<void(std::vector<std::uint8_t>)> handler) override {
        record(handler ? "handler" : "no-handler");
        onPacket = std::move(handler);
    }
    // These three answers must be set before host() runs, because they stand for what the link had
    // heard by the time the session starts.
    bool viewerPaused() const override { return initiallyPaused; }
    GuestVideoCodec requestedCodec() const override { return initialCodec; }
    std::optional<ScreenVideoViewport> requestedViewport() const override { return initialViewport; }

    // Returns copies in call order, so a test may erase entries or shift their times without
    // changing the log.
    std::vector<Call> named(const std::string& name) const {
        std::vector<Call> found;
        for (const auto& call : calls)
            if (call.name == name) found.push_back(call);
        return found;
    }

    std::vector<Call> calls;
    GuestVideoDelivery delivery = GuestVideoDelivery::delivered;
    bool failSends = false;
    bool holdSends = false;
    std::vector<Resolver<GuestVideoDelivery>> heldSends;
    bool holdReset = false;
    // Holds one resolver, so a second held reset would replace the first, which could then no
    // longer be completed.
    std::optional<Resolver<void>> heldReset;
    std::deque<bool> announceResults;  // false: that announcement fails
    std::function<void(std::vector<std::uint8_t>)> onPacket;
    bool initiallyPaused = false;
    GuestVideoCodec initialCodec = GuestVideoCodec::h264;
    std::optional<ScreenVideoViewport> initialViewport;

private:
    // Subtracting the hour makes a fresh test clock read as 0, which the absolute times expected
    // in the resume test depend on.
    void record(std::string name, std::string argument = {}) {
        calls.push_back({std::move(name), std::move(argument),
                         std::chrono::duration<double>(clock_->uptimeNow() - std::chrono::hours(1)).count()});
    }
    std::shared_ptr<TestClock> clock_;
};

// What one encoder was asked to do, together with the callbacks the session gave it. The test
// shares ownership with the encoder, so it can still read the record, and fire a late callback,
// after the session has dropped that encoder.
struct EncoderRecord {
    GuestVideoCodec codec;
    GuestCursorMode cursorMode;
    GuestVideoSessionEnvironment::PacketHandler emit;
    std::function<void()> failed;
    // Frames are identified by their time value, so {2} means that just the frame made with
    // frame(2) was submitted.
    std::vector<double> submitted;
    std::vector<GuestVideoProfile> profiles;
    std::vector<std::optional<ScreenVideoViewport>> viewports;
    // Raw uptime, without the hour taken off as in Call, so compare these values with each other
    // and not with link call times.
    std::vector<double> keyRequests;
    bool stopped = false;
};

// Writes each request to the shared record and produces nothing by itself: packets and failures
// come from the test through emit and failed.
class RecordingEncoder : public SessionEncoder {
public:
    RecordingEncoder(std::shared_ptr<EncoderRecord> record, std::shared_ptr<TestClock> clock)
        : record_(std::move(record)), clock_(std::move(clock)) {}
    void submit(platform::video::RawFrame frame) override { record_->submitted.push_back(frame.time); }
    void setProfile(GuestVideoProfile profile) override { record_->profiles.push_back(profile); }
    void setViewerViewport(std::optional<ScreenVideoViewport> viewport) override {
        record_->viewports.push_back(viewport);
    }
    void requestKeyFrame() override {
        record_->keyRequests.push_back(std::chrono::duration<double>(clock_->uptimeNow()).count());
    }
    void stop() override { record_->stopped = true; }

private:
    std::shared_ptr<EncoderRecord> record_;
    std::shared_ptr<TestClock> clock_;
};

// The decoder's counterpart of EncoderRecord. It outlives its decoder in the same way, which lets
// a test fire a callback of a decoder that was already replaced.
struct DecoderRecord {
    GuestVideoSessionEnvironment::ImageHandler image;
    std::function<void()> needsKeyFrame, hevcUnavailable;
    // Packet sizes, not contents.
    std::vector<std::size_t> enqueued;
    bool shutDown = false;
};

class RecordingDecoder : public SessionDecoder {
public:
    explicit RecordingDecoder(std::shared_ptr<DecoderRecord> record) : record_(std::move(record)) {}
    void enqueue(std::vector<std::uint8_t> packet) override { record_->enqueued.push_back(packet.size()); }
    void shutdown() override { record_->shutDown = true; }

private:
    std::shared_ptr<DecoderRecord> record_;
};

// Owns the clock, the link and the records, and drives one session by hand. Session calls take
// effect directly, while work the session starts as tasks needs settle() or advance() before its
// results can be checked.
class VideoSessionTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    // The callbacks given to the session capture this fixture. Stopping and releasing the session
    // first, then draining, lets work that is still queued run out while the members it may touch
    // exist.
    void TearDown() override {
        if (session) session->stop();
        session.reset();
        MainLoop::drain();
    }

    // Creates the session without starting either side. Each factory call appends a record, so the
    // length of encoders or decoders tells how many streams were begun, and back() is the newest
    // one.
    void make() {
        GuestVideoSessionEnvironment environment;
        environment.clock = clock;
        environment.makeEncoder = [this](GuestVideoCodec codec, GuestCursorMode mode,
                                         GuestVideoSessionEnvironment::PacketHandler emit,
                                         std::function<void()> failed) -> std::unique_ptr<SessionEncoder> {
            auto record = std::make_shared<EncoderRecord>();
            record->codec = codec;
            record->cursorMode = mode;
            record->emit = std::move(emit);
            record->failed = std::move(failed);
            encoders.push_back(record);
            return std::make_unique<RecordingEncoder>(record, clock);
        };
        environment.makeDecoder = [this](GuestVideoSessionEnvironment::ImageHandler image,
                                         std::function<void()> needsKeyFrame,
                                         std::function<void()> hevcUnavailable) -> std::unique_ptr<SessionDecoder> {
            auto record = std::make_shared<DecoderRecord>();
            record->image = std::move(image);
            record->needsKeyFrame = std::move(needsKeyFrame);
            record->hevcUnavailable = std::move(hevcUnavailable);
            decoders.push_back(record);
            return std::make_unique<RecordingDecoder>(record);
        };
        // A picture is logged in shown as true and a request to clear the screen as false.
        // Visibility is read from the fixture at each query, so a test can change it midway.
        session = GuestVideoSession::create(
            link, std::nullopt,
            [this](GuestVideoSession::Picture picture, GuestCursorMode) { shown.push_back(picture != nullptr); },
            [this](const std::string& message) { failures.push_back(message); }, [this] { return visible; },
            environment);
    }
    void host(ScreenVideoPreference preference = {}) {
        make();
        session->startHost(preference);
    }
    void viewer() {
        make();
        session->startViewer();
    }
    // The image is empty because the recording encoder looks at nothing but the time.
    void frame(double time, GuestCursorMode mode = GuestCursorMode::embedded) {
        session->encodeFrame({std::make_shared<platform::video::VideoImage>(), time}, mode);
    }
    // Runs work that is ready without moving the clock, so a retry with a delay stays pending.
    void settle() { MainLoop::drain(); }
    // One call may cross several delays. The retry tests then still expect each call at its own
    // moment, so they rely on the test clock waking sleepers at their deadlines and not at the end
    // of the jump.
    void advance(double secondsToGo) {
        clock->advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secondsToGo)));
        MainLoop::drain();
    }
    // Delivers a 2 by 2 image, 16 bytes at four per pixel, through the newest decoder's callback.
    // The settle is needed because the session presents pictures from a task of its own.
    void picture() {
        decoders.back()->image(platform::video::VideoImage{2, 2, std::vector<std::uint8_t>(16)},
                               GuestCursorMode::embedded, GuestVideoCodec::h264);
        settle();
    }

    // Must stay declared before link, whose initializer uses it.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>(clock);
    std::shared_ptr<GuestVideoSession> session;
    std::vector<std::shared_ptr<EncoderRecord>> encoders;
    std::vector<std::shared_ptr<DecoderRecord>> decoders;
    std::vector<bool> shown;
    std::vector<std::string> failures;
    bool visible = true;
};

std::vector<double> times(const std::vector<Call>& calls) {
    std::vector<double> found;
    for (const auto& call : calls) found.push_back(call.at);
    return found;
}

// The size assertion ends this helper early, which keeps the loop within both vectors, but it does
// not end the calling test.
void expectTimes(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 0.01) << "call " << i;
}

// --- host

TEST_F(VideoSessionTest, TheHostStartsFromWhatItsConnectionHeardAndBuildsAnEncoderAtTheFirstFrame) {
    link->initialCodec = GuestVideoCodec::hevc;
    link->initialViewport = ScreenVideoViewport{1000, 700};
    host({GuestVideoQuality::medium, 10});
    // Starting the host alone creates no encoder; the first frame does.
    EXPECT_TRUE(encoders.empty());
    frame(1);
    ASSERT_EQ(encoders.size(), 1u);
    EXPECT_EQ(encoders[0]->codec, GuestVideoCodec::hevc);
    EXPECT_EQ(encoders[0]->profiles.back().quality, GuestVideoQuality::medium);
    EXPECT_EQ(encoders[0]->viewports.back(), (ScreenVideoViewport{1000, 700}));
    encoders[0]->emit({7});
    settle();
    ASSERT_EQ(link->named("send").size(), 1u);
    EXPECT_EQ(link->named("send")[0].argument, "7");
}

TEST_F(VideoSessionTest, APausedViewerGetsNothingUntilItResumesThenTheNewestFrameStartsANewStream) {
    link->initiallyPaused = true;
    host();
    frame(1);
    frame(2);
    // Frames that arrive during a pause are remembered but not encoded.
    EXPECT_TRUE(encoders.empty());
    session->handleViewerPaused(false);
    ASSERT_EQ(encoders.size(), 1u);
    // Resuming builds the encoder at once, without waiting for another capture, and feeds it the
    // remembered frame. Frame 1 was replaced by frame 2 and is never encoded.
    EXPECT_EQ(encoders[0]->submitted, std::vector<double>{2});
    session->handleViewerPaused(true);
    EXPECT_TRUE(encoders[0]->stopped);
    EXPECT_FALSE(session->hasEncoder());
}

TEST_F(VideoSessionTest, ACursorModeChangeStartsANewStreamWithTheNewMode) {
    host();
    frame(1, GuestCursorMode::embedded);
    frame(2, GuestCursorMode::embedded);
    frame(3, GuestCursorMode::local);
    ASSERT_EQ(encoders.size(), 2u);
    EXPECT_TRUE(encoders[0]->stopped);
    EXPECT_EQ(encoders[0]->cursorMode, GuestCursorMode::embedded);
    EXPECT_EQ(encoders[1]->cursorMode, GuestCursorMode::local);
    // The frame that brought the new mode goes to the new encoder, and nothing from the old stream
    // is repeated.
    EXPECT_EQ(encoders[1]->submitted, std::vector<double>{3});
}

TEST_F(VideoSessionTest, AnHEVCFailureMovesToH264ForGoodWithoutAReportAndAnH264FailureIsReported) {
    host();
    session->handleCodecRequest(GuestVideoCodec::hevc);
    frame(1);
    ASSERT_EQ(encoders.back()->codec, GuestVideoCodec::hevc);
    encoders.back()->failed();
    settle();
    ASSERT_EQ(encoders.size(), 2u);
    EXPECT_EQ(encoders[1]->codec, GuestVideoCodec::h264);
    // The replacement gets the last captured frame again, so the picture returns even if the
    // screen does not change and no new frame is captured.
    EXPECT_EQ(encoders[1]->submitted, std::vector<double>{1});
    EXPECT_TRUE(failures.empty());

    // The failure is remembered for the session, so a later wish for HEVC neither changes the
    // codec nor restarts the stream.
    session->handleCodecRequest(GuestVideoCodec::hevc);
    EXPECT_EQ(encoders.size(), 2u);
    EXPECT_EQ(session->encodingCodec(), GuestVideoCodec::h264);

    encoders[1]->failed();
    settle();
    EXPECT_EQ(failures.size(), 1u);
    // A failure from an encoder that was already replaced is void.
    encoders[0]->failed();
    settle();
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(VideoSessionTest, SamePreferenceOrViewportChangesNothingAndANewViewportWaitsForTheNextEncoder) {
    host();
    // No encoder exists yet, so the value is kept and handed over once when the first frame
    // creates one.
    session->updateViewerViewport(ScreenVideoViewport{800, 600});
    frame(1);
    ASSERT_EQ(encoders.size(), 1u);
    EXPECT_EQ(encoders[0]->viewports, (std::vector<std::optional<ScreenVideoViewport>>{ScreenVideoViewport{800, 600}}));
    const auto profiles = encoders[0]->profiles.size();
    // An empty preference equals the default that host() started with, so this is a repeat and not
    // a change.
    session->updatePreference({});
    session->updateViewerViewport(ScreenVideoViewport{800, 600});
    EXPECT_EQ(encoders[0]->profiles.size(), profiles);
    EXPECT_EQ(encoders[0]->viewports.size(), 1u);
    session->updatePreference({GuestVideoQuality::low, 10});
    // Removing the viewport counts as a change and reaches the running encoder, which is not
    // replaced.
    session->updateViewerViewport(std::nullopt);
    EXPECT_EQ(encoders[0]->profiles.back().quality, GuestVideoQuality::low);
    EXPECT_EQ(encoders[0]->viewports.back(), std::nullopt);
}

TEST_F(VideoSessionTest, KeyFramesAskedOfTheEncoderArePacedToAFrameIntervalAndNeverCloserThanAFifteenthSecond) {
    // Every send now reports that the viewer lacks a key frame, so each of the packets below gives
    // the session a reason to ask the encoder for one.
    link->delivery = GuestVideoDelivery::waitingForKeyframe;
    host({GuestVideoQuality::high, 30});  // a 30 fps interval is below the 0.15 s floor
    frame(1);
    for (int i = 0; i < 20; ++i) {
        encoders[0]->emit({std::uint8_t(i)});
        advance(0.02);
    }
    // The last packet is emitted at 0.38 s, so an ask that pacing has put off can fall due at
    // about 0.45 s, after the loop. This wait lets it fire, giving asks near 0, 0.15, 0.30 and
    // 0.45 s.
    advance(0.5);
    const auto& requests = encoders[0]->keyRequests;
    ASSERT_GE(requests.size(), 3u);
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_GE(requests[i] - requests[i - 1], 0.15 - 1e-9);
    // 20 packets over 0.4 s: the first at once, then one every 0.15 s.
    EXPECT_LE(requests.size(), 4u);
}

TEST_F(VideoSessionTest, PacketsFinishedWhileASendIsOutstandingDropTheOldestAndSteadyDropsStepTheProfileDown) {
    link->holdSends = true;
    host();
    frame(1);
    const auto start = encoders[0]->profiles.back();
    // Packet 0 goes into the held send; of the rest only the newest three wait. Drops at 0, 0.25 and
    // 0.5 s are an overflow once the send comes back.
    for (std::uint8_t i = 0; i < 5; ++i) encoders[0]->emit({i});
    settle();
    advance(0.25);
    for (std::uint8_t i = 5; i < 9; ++i) encoders[0]->emit({i});
    advance(0.25);
    encoders[0]->emit({9});
    // Still the first send: the session never has two outstanding, however many packets are
    // finished meanwhile.
    ASSERT_EQ(link->heldSends.size(), 1u);
    link->heldSends[0].resolve(GuestVideoDelivery::delivered);
    settle();
    const auto sends = link->named("send");
    ASSERT_EQ(sends.size(), 2u);
    // After the first batch 2, 3 and 4 wait, after the second 6, 7 and 8, and packet 9 pushes out
    // 6. The oldest one left is therefore 7. It is held in turn, which is why there are exactly
    // two sends.
    EXPECT_EQ(sends[1].argument, "7");
    EXPECT_EQ(session->adaptation().level(), 1u);
    ASSERT_GT(encoders[0]->profiles.size(), 1u);
    EXPECT_NE(encoders[0]->profiles.back(), start);
    EXPECT_EQ(encoders[0]->profiles.back(), session->adaptation().current());
}

TEST_F(VideoSessionTest, ACongestedChannelAsksForAKeyFrameAndStepsDownWhenItLasts) {
    link->delivery = GuestVideoDelivery::congested;
    host();
    frame(1);
    encoders[0]->emit({1});
    advance(0.25);
    // A single congested result asks for a key frame but leaves the profile alone; a step down
    // takes congestion that persists.
    EXPECT_EQ(session->adaptation().level(), 0u);
    EXPECT_EQ(encoders[0]->keyRequests.size(), 1u);
    encoders[0]->emit({2});
    advance(0.25);
    encoders[0]->emit({3});
    advance(0.25);
    // The third congested result, half a second after the first, brings the step.
    EXPECT_EQ(session->adaptation().level(), 1u);
    EXPECT_EQ(encoders[0]->profiles.back(), session->adaptation().current());
    // At 0.25 s apart the packets are far enough from each other that pacing merges none of their
    // asks.
    EXPECT_EQ(encoders[0]->keyRequests.size(), 3u);
}

TEST_F(VideoSessionTest, AfterStopSendingTheNextStreamWaitsForTheResetToReachTheViewer) {
    link->holdReset = true;
    host();
    frame(1);
    session->stopSending();
    EXPECT_TRUE(encoders[0]->stopped);
    settle();
    ASSERT_EQ(link->named("reset").size(), 1u);
    frame(2);
    // A new frame may start encoding while the reset is under way; it is the sending that has to
    // wait. A reset makes the viewer clear its screen and restart its decoder, so one overtaken by
    // new packets would wipe out the new stream's start.
    ASSERT_EQ(encoders.size(), 2u);
    encoders[1]->emit({9});
    settle();
    EXPECT_TRUE(link->named("send").empty());
    link->heldReset->resolve();
    settle();
    ASSERT_EQ(link->named("send").size(), 1u);
    EXPECT_EQ(link->calls.back().name, "send");
}

TEST_F(VideoSessionTest, AFailingSendEndsTheLoopWithTheConnectionsText) {
    link->failSends = true;
    host();
    frame(1);
    encoders[0]->emit({1});
    encoders[0]->emit({2});
    settle();
    EXPECT_EQ(failures, std::vector<std::string>{"send failed"});
    // The second packet was already queued, yet it is not tried, because the first error ends the
    // loop. That also keeps the failure from being reported twice.
    EXPECT_EQ(link->named("send").size(), 1u);
}

TEST_F(VideoSessionTest, AfterStopEventsAndFramesChangeNothing) {
    host();
    frame(1);
    session->stop();
    EXPECT_TRUE(encoders[0]->stopped);
    frame(2);
    session->handleViewerPaused(true);
    session->handleViewerPaused(false);
    session->handleCodecRequest(GuestVideoCodec::hevc);
    session->handleKeyFrameRequest();
    session->updatePreference({GuestVideoQuality::low, 10});
    session->stopSending();
    settle();
    EXPECT_EQ(encoders.size(), 1u);
    EXPECT_TRUE(link->named("reset").empty());
    // Detaching the packet handler is part of stop() and is the last thing the link hears, so none
    // of the calls above reached it.
    EXPECT_EQ(link->calls.back().name, "no-handler");
}

// --- viewer

TEST_F(VideoSessionTest, TheViewerCountsAndDecodesOnlyWhileDecodingAndShowsOnlyWhileVisible) {
    viewer();
    ASSERT_TRUE(link->onPacket);
    link->onPacket(std::vector<std::uint8_t>(100));
    EXPECT_EQ(session->receiveCounters().packetBytes, 100);
    EXPECT_EQ(decoders[0]->enqueued, std::vector<std::size_t>{100});
    picture();
    EXPECT_EQ(session->receiveCounters().presentedFrames, 1);
    // A picture decoded while no screen view is visible is dropped: it is neither shown nor
    // counted.
    visible = false;
    picture();
    EXPECT_EQ(session->receiveCounters().presentedFrames, 1);
    EXPECT_EQ(shown, std::vector<bool>{true});

    session->suspendDecoding();
    EXPECT_TRUE(decoders[0]->shutDown);
    // The shutdown, the detached handler and the cleared screen are checked before settling, since
    // suspending does them directly. The announcement to the host runs as a task and needs the
    // settle below.
    EXPECT_FALSE(link->onPacket);
    EXPECT_EQ(shown.back(), false);
    settle();
    EXPECT_EQ(link->named("paused").size(), 1u);
    EXPECT_EQ(link->named("paused")[0].argument, "1");
}

TEST_F(VideoSessionTest, AResumeAsksForKeyFramesUntilAPictureIsShown) {
    viewer();
    session->suspendDecoding();
    session->resumeDecoding();
    advance(5);
    // Each delay counts from the previous ask, so 0, 0.4, 1.0 and 2.0 add up to 0, 0.4, 1.4 and
    // 3.4 s.
    expectTimes(times(link->named("keyframe")), {0, 0.4, 1.4, 3.4});

    session->suspendDecoding();
    session->resumeDecoding();
    advance(0.5);
    // Invisible pictures do not end the asks.
    visible = false;
    picture();
    visible = true;
    advance(1);
    // It is now 6.5 s and the second series, begun at 5 s, has asked at 5, 5.4 and 6.4. This
    // visible picture cancels the ask that would have come at 8.4 s.
    picture();
    advance(5);
    expectTimes(times(link->named("keyframe")), {0, 0.4, 1.4, 3.4, 5, 5.4, 6.4});
}

TEST_F(VideoSessionTest, AnnouncementsOfPauseAndResumeAreRetriedAndFollowEachOther) {
    struct Case {
        const char* name;
        // Outcomes in call order. For a resume the first entry belongs to the pause that has to
        // come before it.
        std::deque<bool> results;
        bool pause;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"a resume that fails twice", {true, false, false, true}, false, {0, 0.4, 1.4}},
        {"a pause that fails twice", {false, false, true}, true, {0, 0.4, 1.4}},
        {"a pause that never gets through", {false, false, false, false}, true, {0, 0.4, 1.4, 3.4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh link gives each case an empty log, but the clock runs on from case to case, so
        // the start time is taken off the recorded times below.
        link = std::make_shared<ScriptedLink>(clock);
        const double start = std::chrono::duration<double>(clock->uptimeNow() - std::chrono::hours(1)).count();
        viewer();
        link->announceResults = c.results;
        session->suspendDecoding();
        if (!c.pause) {
            // Lets the pause announcement go out and use up its leading result before the resume
            // begins.
            settle();
            session->resumeDecoding();
        }
        // Goes well past the last attempt at 3.4 s, so the exact count also shows that the session
        // gives up after four failures and stops after a success.
        advance(6);
        auto calls = link->named("paused");
        if (!c.pause) calls.erase(calls.begin());
        for (auto& call : calls) {
            EXPECT_EQ(call.argument, c.pause ? "1" : "0");
            call.at -= start;
        }
        expectTimes(times(calls), c.expected);
        session->stop();
    }
}

TEST_F(VideoSessionTest, APauseRightAfterAResumeWaitsForTheResumeAnnouncementToEnd) {
    viewer();
    session->suspendDecoding();
    settle();
    // The resume's first attempt fails, which leaves it waiting for its retry when the next pause
    // comes.
    link->announceResults = {false, true};
    session->resumeDecoding();
    settle();
    session->suspendDecoding();
    advance(3);
    const auto calls = link->named("paused");
    // These are the first pause, the failed resume and the second pause. A retry of the resume
    // would make a fourth call: once a newer pause has replaced it, it is given up, so the host is
    // not told of a state that no longer holds.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].argument, "0");
    EXPECT_EQ(calls[2].argument, "1");
}

TEST_F(VideoSessionTest, HEVCThatCannotBeDecodedAsksForH264Once) {
    viewer();
    decoders[0]->hevcUnavailable();
    // A decoder may report this repeatedly; the session remembers that it has asked and does not
    // ask again.
    decoders[0]->hevcUnavailable();
    settle();
    const auto calls = link->named("codec");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argument, "h264");
}

TEST_F(VideoSessionTest, AResetClearsTheScreenAndRestartsDecodingUnlessSuspended) {
    viewer();
    session->handleReset();
    EXPECT_TRUE(decoders[0]->shutDown);
    EXPECT_EQ(decoders.size(), 2u);
    EXPECT_EQ(shown, std::vector<bool>{false});
    // A key-frame ask of the replaced decoder is void.
    decoders[0]->needsKeyFrame();
    settle();
    EXPECT_TRUE(link->named("keyframe").empty());
    // The same callback from the current decoder does lead to an ask, so the silence above comes
    // from the decoder having been replaced.
    decoders[1]->needsKeyFrame();
    settle();
    EXPECT_EQ(link->named("keyframe").size(), 1u);

    session->suspendDecoding();
    session->handleReset();
    // While suspended, a reset must not bring a decoder back; that is left to resumeDecoding().
    EXPECT_EQ(decoders.size(), 2u);
    EXPECT_FALSE(session->hasDecoder());
}

// --- the connection's video feature

TEST_F(VideoSessionTest, TheHostsVideoFeatureHandsRequestsToTheSharedSessionWithinItsLimitUntilReset) {
    host();
    frame(1);
    ASSERT_EQ(encoders.size(), 1u);
    // Used directly, without a connection, to check how it forwards a viewer's quality request to
    // the session shared with it.
    GuestVideoEvents video;
    video.sendLimit = GuestVideoQuality::medium;
    video.guestVideoQualityRequested({GuestVideoQuality::low, 10});
    EXPECT_NE(encoders[0]->profiles.back().quality, GuestVideoQuality::low) << "nothing shared yet";

    video.share(session);
    // The viewer asks for high, and the send limit lowers it to medium before it reaches the
    // session.
    video.guestVideoQualityRequested({GuestVideoQuality::high, 10});
    EXPECT_EQ(encoders[0]->profiles.back().quality, GuestVideoQuality::medium) << "the host's limit holds";
    video.guestVideoQualityRequested({GuestVideoQuality::low, 10});
    EXPECT_EQ(encoders[0]->profiles.back().quality, GuestVideoQuality::low);

    video.reset();
    // Medium lies within the limit and differs from the current low, so the encoder's profile
    // would change if the request still got through.
    video.guestVideoQualityRequested({GuestVideoQuality::medium, 10});
    EXPECT_EQ(encoders[0]->profiles.back().quality, GuestVideoQuality::low) << "a reset connection reaches nothing";
}

}  // namespace
}  // namespace vexa::screen
