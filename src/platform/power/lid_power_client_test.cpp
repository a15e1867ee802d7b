/*
 * Tests the lease on a clock that is moved by hand, with a scripted channel in place of the bus
 * and a made-up registration status. The client built by the fixture leaves its sends and channel
 * closings with their times in the shared script, its status reads in the registry and its status
 * changes in `reports`. A test asks for a hold, answers a recorded send or moves the clock, then
 * compares these records with the expected ones. The last two tests run the registration alone,
 * without a client or clock.
 */
#include "platform/power/lid_power_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

#include "base/main_loop.h"
#include "base/notification_center.h"

namespace vexa::platform::power {
namespace {

using namespace std::chrono_literals;
using Status = MacLidPowerStatus;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// What the client did to its channels, and the replies it still waits for.
struct Script {
    // One setHeld call. `reply` is kept so that a test can answer at a time of its choosing, or
    // not at all.
    struct Sent {
        int channel;
        bool hold;
        double at;
        std::function<void(bool)> reply;
    };
    std::shared_ptr<TestClock> clock;
    // Start of the recorded times: a round that begins on a clock already moved still counts from
    // 0.
    Duration origin;
    std::vector<Sent> sent;
    std::vector<std::pair<int, double>> invalidated;
    int opened = 0;
    bool unreachable = false;  // every send ends the channel, as a daemon that is not there

    double now() const { return seconds(clock->continuousNow() - origin); }
    std::vector<double> sendTimes() const {
        std::vector<double> times;
        for (const auto& s : sent) times.push_back(s.at);
        return times;
    }
    // Answers the send at `index` through the main loop, as the real channel would. The callback
    // is copied and not moved, so the same send can be answered twice, which the stop test does
    // with index 0.
    void answer(std::size_t index, bool done) {
        auto reply = sent.at(index).reply;
        MainLoop::post([reply, done] { reply(done); });
        MainLoop::drain();
    }
};

class ScriptedChannel : public MacLidPowerChannel {
public:
    ScriptedChannel(std::shared_ptr<Script> script, int index, std::function<void()> onEnd)
        : script_(std::move(script)), index_(index), onEnd_(std::move(onEnd)) {}
    void setHeld(bool hold, std::function<void(bool)> reply) override {
        script_->sent.push_back({index_, hold, script_->now(), std::move(reply)});
        // The send is recorded first, then the channel ends. The end is posted and not called
        // here, so the client's own send has returned before it hears of the loss.
        if (script_->unreachable) invalidate();
    }
    void invalidate() override {
        // Repeated calls are recorded each time, while the end is posted once: the exchange leaves
        // `onEnd_` empty.
        script_->invalidated.emplace_back(index_, script_->now());
        if (auto end = std::exchange(onEnd_, nullptr)) MainLoop::post(end);
    }

private:
    std::shared_ptr<Script> script_;
    int index_;
    std::function<void()> onEnd_;
};

// A registration whose status reads come from a function of the attempt and of time.
struct Registry {
    // `attempted` is true once registerDaemon has run, which lets a case change the status through
    // registration.
    std::function<long(bool attempted, double at)> status = [](bool, double) { return 1L; };
    bool shipped = true;
    int registrations = 0;
    std::vector<double> reads;
    std::vector<std::string> log;
};

struct ClientTest : ::testing::Test {
    // Also called again by tests that swap in a new script, which needs the clock and a new
    // origin.
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        script->clock = clock;
        script->origin = clock->continuousNow();
    }

    std::shared_ptr<MacLidPowerClient> makeClient() {
        // The callbacks hold these by shared pointer, so a client keeps writing to the script and
        // registry it was made with after a test has replaced the fixture's.
        auto r = registry;
        auto s = script;
        MacLidPowerRegistration::Backend backend;
        backend.readStatus = [r, s] {
            r->reads.push_back(s->now());
            return r->status(r->registrations > 0, s->now());
        };
        backend.registerDaemon = [r] { ++r->registrations; };
        backend.hasBundledPlist = [r] { return r->shipped; };
        auto log = [r](LogLevel, const std::string& line) { r->log.push_back(line); };
        registration = std::make_shared<MacLidPowerRegistration>(backend, log);
        auto open = [s](std::function<void()> onEnd) -> std::shared_ptr<MacLidPowerChannel> {
            // Channels are numbered from 0 in the order of opening; an index of 1 later means that
            // the first one was replaced.
            return std::make_shared<ScriptedChannel>(s, s->opened++, std::move(onEnd));
        };
        auto reports = &this->reports;
        return MacLidPowerClient::make(
            registration, open, [reports](Status status) { reports->push_back(status); }, application, clock, log);
    }
    void advance(Duration by) { clock->advance(by); }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    NotificationCenter application;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    std::shared_ptr<MacLidPowerRegistration> registration;
    std::vector<Status> reports;
};

TEST_F(ClientTest, SendsEachChangeOfTheWantedHoldOnceAndFollowsOnlyTheCurrentReply) {
    auto client = makeClient();
    client->request(true);
    client->request(true);
    ASSERT_EQ(script->sent.size(), 1u);
    EXPECT_EQ(reports, std::vector<Status>{Status::pending});

    client->request(false);
    client->request(true);
    ASSERT_EQ(script->sent.size(), 3u);
    EXPECT_EQ(script->opened, 1) << "the channel is kept across requests";

    // Replies to the replaced requests change nothing, the current one decides.
    script->answer(0, true);
    script->answer(1, true);
    EXPECT_EQ(client->status(), Status::pending);
    script->answer(2, true);
    EXPECT_EQ(client->status(), Status::held);

    client->request(false);
    script->answer(3, true);
    EXPECT_EQ(client->status(), Status::idle);
    // The first three sends share one `pending`, as setting an unchanged status reports nothing.
    EXPECT_EQ(reports, (std::vector<Status>{Status::pending, Status::held, Status::pending, Status::idle}));
    EXPECT_EQ(registry->log.back(), "Lid request state=idle requested=false");
    EXPECT_NE(std::find(registry->log.begin(), registry->log.end(), "Lid request state=held requested=true"),
              registry->log.end());
}

TEST_F(ClientTest, RefusedHoldFailsAndIsSentAgainAfterThirtySeconds) {
    auto client = makeClient();
    client->request(true);
    script->answer(0, false);
    EXPECT_EQ(client->status(), Status::failed);
    advance(29900ms);
    EXPECT_EQ(script->sent.size(), 1u);
    advance(100ms);
    ASSERT_EQ(script->sent.size(), 2u);
    EXPECT_TRUE(script->sent[1].hold);
    script->answer(1, true);
    EXPECT_EQ(client->status(), Status::held);
}

// A channel that never answers counts as lost 8 s after the send; the registration decides what follows.
TEST_F(ClientTest, LostConnectionDependsOnTheRegistration) {
    struct Case {
        const char* name;
        long before;  // status read before the registration attempt (and by it)
        long after;   // status read once a registration was made
        bool shipped;
        Status status;
        std::optional<double> resend;  // seconds after the loss
        int registrations;
    };
    const Case cases[] = {
        {"enabled and still lost", 1, 1, true, Status::failed, 30.0, 0},
        {"this attempt enabled it", 0, 1, true, Status::failed, 0.25, 1},
        {"not registered, attempt fails", 0, 0, true, Status::failed, 30.0, 1},
        {"files ship, not installed", 2, 2, true, Status::requiresApproval, std::nullopt, 0},
        {"files do not ship", 3, 3, false, Status::failed, 30.0, 0},
        {"not found but shipped", 3, 1, true, Status::failed, 0.25, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script = std::make_shared<Script>();
        registry = std::make_shared<Registry>();
        SetUp();
        registry->shipped = c.shipped;
        // Before an attempt both status reads of a loss give `before`; the read after it gives
        // `after`, so 0 then 1 counts as enabled by this attempt.
        registry->status = [c](bool attempted, double) { return attempted ? c.after : c.before; };
        auto client = makeClient();
        client->request(true);
        // The reply limit is 8 s: still pending at 7.9 s, lost at 8.0 s.
        advance(7900ms);
        EXPECT_EQ(client->status(), Status::pending);
        advance(100ms);
        EXPECT_EQ(client->status(), c.status);
        EXPECT_EQ(registry->registrations, c.registrations);
        ASSERT_EQ(script->invalidated.size(), 1u);
        EXPECT_DOUBLE_EQ(script->invalidated[0].second, 8.0);
        if (c.resend) {
            // Checks both sides of the delay: for 0.25 s nothing is sent by 0.249 s and the
            // re-send comes at 0.25 s.
            advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*c.resend)) - 1ms);
            EXPECT_EQ(script->sent.size(), 1u);
            advance(1ms);
            ASSERT_EQ(script->sent.size(), 2u);
            EXPECT_EQ(script->sent[1].channel, 1) << "a lost channel is replaced";
        }
        client->stop();
    }
}

TEST_F(ClientTest, AwaitingApprovalPollsForAMinuteThenResendsEveryThirtySeconds) {
    registry->status = [](bool, double) { return 2L; };
    script->unreachable = true;
    auto client = makeClient();
    client->request(true);
    advance(130s);

    EXPECT_EQ(client->status(), Status::requiresApproval);
    EXPECT_EQ(registry->registrations, 0);
    // The channel ends at each send, so a new 30 s watch starts every time, and its end is the
    // next send.
    EXPECT_EQ(script->sendTimes(), (std::vector<double>{0, 30, 60, 90, 120}));
    std::set<double> readTimes(registry->reads.begin(), registry->reads.end());
    for (double t = 2; t <= 60; t += 2) EXPECT_TRUE(readTimes.count(t)) << "poll at " << t;
    for (double t : readTimes) {
        // After the minute, the status is read when the sends at 90 and 120 s are lost; the
        // watches in between sleep without polling.
        if (t > 60) {
            EXPECT_TRUE(t == 90 || t == 120) << "read at " << t << " after the first minute";
        }
    }
    // Another application coming to the front changes nothing; bringing this one to the front re-sends at once.
    NotificationCenter another;
    another.post(applicationDidBecomeActive);
    EXPECT_EQ(script->sent.size(), 5u);
    application.post(applicationDidBecomeActive);
    EXPECT_EQ(script->sent.back().at, 130);
    EXPECT_EQ(script->sent.size(), 6u);
}

TEST_F(ClientTest, ApprovalSeenWhilePollingSendsWithinTwoSeconds) {
    // The status turns to 1 at 13 s, between two polls: the read at 12 s still gives 2, the one at
    // 14 s gives 1 and leads to the re-send.
    registry->status = [](bool, double at) { return at >= 13 ? 1L : 2L; };
    script->unreachable = true;
    auto client = makeClient();
    client->request(true);
    // The first channel has already ended; from here on a send stays open for an answer.
    script->unreachable = false;
    advance(16s);
    ASSERT_EQ(script->sent.size(), 2u);
    EXPECT_GE(script->sent[1].at, 13);
    EXPECT_LE(script->sent[1].at, 15);
    script->answer(1, true);
    EXPECT_EQ(client->status(), Status::held);
}

// A confirmed hold forgets when approval became necessary: the next wait polls for a full minute again.
TEST_F(ClientTest, ConfirmedHoldRestartsTheApprovalWindow) {
    registry->status = [](bool, double) { return 2L; };
    script->unreachable = true;
    auto client = makeClient();
    client->request(true);
    // Uses up the first minute, with re-sends at 30 and 60 s and no polling after that.
    advance(70s);
    script->unreachable = false;
    advance(20s);  // the re-send at 90 s reaches the daemon
    ASSERT_EQ(script->sent.back().at, 90);
    script->answer(script->sent.size() - 1, true);
    EXPECT_EQ(client->status(), Status::held);

    registry->reads.clear();
    script->unreachable = true;
    // The release is lost at 90 s, so a new wait begins there. Measured from the first loss at 0 s
    // the minute would be long over and no poll would come before 120 s.
    client->request(false);
    advance(10s);
    EXPECT_EQ(client->status(), Status::requiresApproval);
    std::set<double> readTimes(registry->reads.begin(), registry->reads.end());
    for (double t = 92; t <= 100; t += 2) EXPECT_TRUE(readTimes.count(t)) << "poll at " << t;
}

TEST_F(ClientTest, RetryActsOnlyOnAFailedLeaseAndAllowsAnotherRegistration) {
    registry->status = [](bool, double) { return 0L; };
    script->unreachable = true;
    auto client = makeClient();
    client->request(true);
    // Runs the posted end, so the loss is handled without moving the clock.
    MainLoop::drain();
    EXPECT_EQ(client->status(), Status::failed);
    EXPECT_EQ(registry->registrations, 1);

    client->retry();
    MainLoop::drain();
    EXPECT_EQ(script->sent.size(), 2u);
    // retry() clears the mark of the first attempt, so this loss registers a second time.
    EXPECT_EQ(registry->registrations, 2);

    script->unreachable = false;
    client->retry();
    script->answer(2, true);
    EXPECT_EQ(client->status(), Status::held);
    client->retry();
    EXPECT_EQ(script->sent.size(), 3u) << "retry does nothing unless failed";
}

TEST_F(ClientTest, StopSendsOneReleaseAndClosesTheChannelWithinTwoSeconds) {
    struct Case {
        const char* name;
        bool answered;
        // Seconds from the start of the round, which is also the time of stop(), as the clock has
        // not moved by then.
        double closedAt;
    };
    const Case cases[] = {{"release answered", true, 0.5}, {"release never answered", false, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script = std::make_shared<Script>();
        reports.clear();
        SetUp();
        auto client = makeClient();
        client->request(true);
        script->answer(0, true);
        const auto reportsBefore = reports;
        client->stop();
        ASSERT_EQ(script->sent.size(), 2u);
        EXPECT_FALSE(script->sent[1].hold);
        advance(500ms);
        if (c.answered) script->answer(1, true);
        advance(3s);
        ASSERT_FALSE(script->invalidated.empty());
        // The first closing counts: after an answer at 0.5 s the grace timer closes the channel
        // once more at 2 s.
        EXPECT_DOUBLE_EQ(script->invalidated.front().second, c.closedAt);
        EXPECT_EQ(script->sent.size(), 2u) << "nothing is sent after the release";
        EXPECT_EQ(reports, reportsBefore) << "stop reports nothing";

        // Everything after stop is ignored.
        client->request(false);
        client->retry();
        // A second answer to the very first send, now a refusal, must not turn the status to
        // failed.
        script->answer(0, false);
        advance(60s);
        EXPECT_EQ(script->sent.size(), 2u);
        EXPECT_EQ(client->status(), Status::held);
    }
}

TEST_F(ClientTest, StopWithoutAChannelSendsNothing) {
    auto client = makeClient();
    client->stop();
    client->request(true);
    EXPECT_TRUE(script->sent.empty());
    EXPECT_EQ(script->opened, 0);
}

TEST(LidPowerRegistrationTest, RegistersOnlyWhenItCanAndOnlyOnce) {
    struct Case {
        const char* name;
        long status;
        bool shipped;
        bool registers;
    };
    const Case cases[] = {
        {"not registered", 0, true, true},           {"not found, shipped", 3, true, true},
        {"not found, not shipped", 3, false, false}, {"enabled", 1, true, false},
        {"awaiting approval", 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int registrations = 0;
        MacLidPowerRegistration::Backend backend{[&] { return c.status; }, [&] { ++registrations; },
                                                 [&] { return c.shipped; }};
        MacLidPowerRegistration registration(backend, [](LogLevel, const std::string&) {});
        EXPECT_EQ(registration.registerIfNeeded(), c.status);
        // The second call finds the attempt already made, so the count stays at 1 even though the
        // status did not improve.
        EXPECT_EQ(registration.registerIfNeeded(), c.status);
        EXPECT_EQ(registrations, c.registers ? 1 : 0);
        // The mark is set by an attempt and not by the call: with status 1 or 2, or without files,
        // it stays false.
        EXPECT_EQ(registration.attempted, c.registers);
    }
}

TEST(LidPowerRegistrationTest, LogsStatusChangesAndRegistrationOutcomes) {
    // One value for each status read in order, five in all; the last one would repeat if read
    // again.
    std::deque<long> statuses = {0, 0, 2, 2, 1};
    bool refuse = true;
    std::vector<std::pair<LogLevel, std::string>> log;
    MacLidPowerRegistration::Backend backend{[&] {
                                                 const long s = statuses.front();
                                                 if (statuses.size() > 1) statuses.pop_front();
                                                 return s;
                                             },
                                             [&] {
                                                 if (refuse) throw RegistrationError("g-io-error-quark", 14);
                                             },
                                             [] { return true; }};
    MacLidPowerRegistration registration(
        backend, [&](LogLevel level, const std::string& line) { log.emplace_back(level, line); });
    EXPECT_EQ(registration.registerIfNeeded(), 0);  // reads 0, fails, reads 0
    registration.attempted = false;
    refuse = false;
    EXPECT_EQ(registration.registerIfNeeded(), 2);  // reads 2: nothing to register
    EXPECT_EQ(registration.currentStatus(), 2);
    EXPECT_EQ(registration.currentStatus(), 1);
    // Reads that repeat the status before them, 0 after 0 and 2 after 2, add no line; the failed
    // attempt is logged at error level.
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::normal, "SMAppService status=0 bundledPlist=true"},
        {LogLevel::error, "Registration from status=0 failed g-io-error-quark/14"},
        {LogLevel::normal, "SMAppService status=2 bundledPlist=true"},
        {LogLevel::normal, "SMAppService status=1 bundledPlist=true"},
    };
    EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace vexa::platform::power
