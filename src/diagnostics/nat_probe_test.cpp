/*
 * Drives the probe over real loopback sockets to check which answers a request accepts, how
 * requests are spaced, when waits end and what a cancel stops. The tests of spacing, deadlines and
 * mid-run cancels swap the run's clock for one that moves only when the run sleeps or the test
 * advances it. Where a wait has to be interrupted, the probe runs on another thread or as a task;
 * the test first sees a datagram or further clock reads, which prove the wait has begun, and only
 * then moves the clock or cancels.
 */
#include "diagnostics/nat_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/main_loop.h"
#include "diagnostics/testing/python_responder.h"
#include "diagnostics/testing/stun_responder.h"

namespace vexa::diagnostics {
namespace {

using namespace std::chrono_literals;
using Kind = STUNBehaviorTest::Reply::Kind;

// A failed lookup gives 0 instead of failing here; the tests check the socket they bind with the
// result.
unsigned loopbackIndex() {
    const auto index = STUNPortObservation::interfaceIndex("127.0.0.1");
    return index.value_or(0);
}

// An uptime that moves only by the run's own sleeps (or when told), counting its reads: each poll slice
// begins with one.
struct TestUptime {
    const STUNPortObservation::Instant start = std::chrono::steady_clock::now();
    // Atomic because a test moves it while the probe's thread reads it.
    std::atomic<std::int64_t> offset{0};  // nanoseconds
    // Shows a test that a wait is under way, and lets it count the slices begun after a cancel.
    std::atomic<int> reads{0};
    std::mutex mutex;
    // Written under the mutex. The pacing test reads it without the lock because its exchanges run
    // on the test's own thread.
    std::vector<std::chrono::steady_clock::duration> slept;

    // Both callbacks keep this object's address, so it must outlive the worker and the run that
    // use them. The sleep returns at once in real time and only adds its length to the offset:
    // after a 70 ms sleep the next reading is 70 ms later.
    STUNPortObservation::Uptime uptime() {
        return {[this] {
                    ++reads;
                    return start + std::chrono::nanoseconds(offset.load());
                },
                [this](std::chrono::steady_clock::duration d) {
                    std::lock_guard lock(mutex);
                    slept.push_back(d);
                    offset += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
                }};
    }
    void advance(std::chrono::milliseconds by) { offset += std::chrono::nanoseconds(by).count(); }
};

// A UDP socket on loopback that never answers; the test reads what reaches it.
struct SilentServer {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    SilentServer() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address leaves its port at 0, so the system picks a free one and getsockname reads
        // it back. If either call fails, port stays 0, which the tests check before sending
        // anything.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(fd); }
    // Waits up to `wait` for one datagram.
    bool received(std::chrono::milliseconds wait) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or an error also gives something other than 1, so recv is reached only when
        // poll has reported the socket.
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
        char buffer[2048];
        return ::recv(fd, buffer, sizeof buffer, 0) > 0;
    }
};

TEST(NATProbe, AnExchangeTakesOnlyTheExpectedServersAnswerToItsRequest) {
    constexpr std::chrono::milliseconds shortSchedule[] = {200ms, 200ms};
    struct Case {
        const char* name;
        // The script handed to the responder; the last field is the request count its closing
        // report must contain.
        std::vector<std::string> actions;
        Kind kind;
        std::string requests;
    } cases[] = {
        {"an answer", {"44.0.0.9:40001"}, Kind::binding, "requests 1"},
        {"another transaction's answer first", {"wrongid/44.0.0.9:40001"}, Kind::binding, "requests 1"},
        {"the right transaction from another port", {"other/44.0.0.9:40001"}, Kind::invalid, "requests 1"},
        {"silence, then the retransmission answered", {"none", "44.0.0.9:40001"}, Kind::binding, "requests 2"},
        {"silence twice", {"none", "none"}, Kind::timeout, "requests 2"},
    };
    // A foreign transaction is passed over and the wait goes on within the same attempt, hence one
    // request. The right transaction from the wrong port ends the exchange as invalid without a
    // retransmission. Silence twice uses up both 200 ms waits.
    for (const auto& c : cases) {
        testing::PythonResponder server(testing::kSTUNResponder, c.actions);
        ASSERT_NE(server.port, 0) << c.name;
        const int socket = STUNPortObservation::boundSocket("127.0.0.1", loopbackIndex());
        ASSERT_GE(socket, 0) << c.name;
        NATProbe::Worker worker(10s);
        NATProbe::Session session{worker, {}, "127.0.0.1", std::nullopt, {}};
        const STUNEndpoint endpoint{"127.0.0.1", server.port};
        const auto reply =
            NATProbe::exchange(socket, endpoint, endpoint, STUNBinding::Change::none, shortSchedule, session);
        ::close(socket);
        EXPECT_EQ(reply.kind, c.kind) << c.name;
        if (c.kind == Kind::binding) {
            EXPECT_EQ(reply.binding->mapped, (STUNEndpoint{"44.0.0.9", 40001})) << c.name;
        }
        // The count separates an answer taken during the first attempt from one that needed the
        // retransmission, since both give the same kind.
        EXPECT_NE(server.finish().find(c.requests), std::string::npos) << c.name;
    }
}

TEST(NATProbe, ACancelledRunSendsNothing) {
    testing::PythonResponder server(testing::kSTUNResponder, {"44.0.0.9:40001"});
    ASSERT_NE(server.port, 0);
    const int socket = STUNPortObservation::boundSocket("127.0.0.1", loopbackIndex());
    ASSERT_GE(socket, 0);
    NATProbe::Worker worker(10s);
    // Cancelled before the first send with the whole 10 s left, so the cancel alone has to stop
    // both calls below.
    worker.cancel();
    NATProbe::Session session{worker, {}, "127.0.0.1", std::nullopt, {}};
    const STUNEndpoint endpoint{"127.0.0.1", server.port};
    // The expected kind is invalid and not timeout, which stands for attempts that ran their full
    // time unanswered.
    EXPECT_EQ(NATProbe::transact(endpoint, endpoint, STUNBinding::Change::none, session, socket).kind, Kind::invalid);
    EXPECT_EQ(NATProbe::exchange(socket, endpoint, endpoint, STUNBinding::Change::none, NATProbe::requestSchedule,
                                 session)
                  .kind,
              Kind::invalid);
    ::close(socket);
    EXPECT_NE(server.finish().find("requests 0"), std::string::npos);
}

TEST(NATProbe, RequestsOfOneSessionArePacedOnItsUptimeAndRetransmissionsAreNot) {
    TestUptime clock;
    NATProbe::Worker worker(10s, clock.uptime());
    NATProbe::Session session{worker, {}, "127.0.0.1", std::nullopt, {}};
    // The first request waits for nobody; one right after it waits the whole 110 ms; one 40 ms later the
    // remaining 70 ms; one after the spacing has passed not at all.
    testing::PythonResponder server(testing::kSTUNResponder,
                                    {"44.0.0.9:40001", "44.0.0.9:40001", "44.0.0.9:40001", "44.0.0.9:40001"});
    ASSERT_NE(server.port, 0);
    const int socket = STUNPortObservation::boundSocket("127.0.0.1", loopbackIndex());
    ASSERT_GE(socket, 0);
    const STUNEndpoint endpoint{"127.0.0.1", server.port};
    // The wait for each answer takes real time that this clock does not see, so the sleeps
    // recorded are exact and do not depend on the machine's speed.
    const auto ask = [&] {
        return NATProbe::exchange(socket, endpoint, endpoint, STUNBinding::Change::none, NATProbe::requestSchedule,
                                  session)
            .kind;
    };
    EXPECT_EQ(ask(), Kind::binding);
    EXPECT_EQ(ask(), Kind::binding);
    clock.advance(40ms);
    EXPECT_EQ(ask(), Kind::binding);
    clock.advance(200ms);
    EXPECT_EQ(ask(), Kind::binding);
    ::close(socket);
    // On the test clock the first request leaves at 0 and the second sleeps until 110. The clock
    // is then moved to 150, and the third sleeps 70 to reach 220. The last starts at 420, past
    // 330, and adds no entry.
    EXPECT_EQ(clock.slept, (std::vector<std::chrono::steady_clock::duration>{110ms, 70ms}));
}

TEST(NATProbe, AnAttemptEndsWhenItsTimeIsUpAndTheExchangeAtTheRunsDeadline) {
    // The uptime jumps once each request has gone out and its wait begun.
    struct Case {
        const char* name;
        std::chrono::milliseconds budget;
        std::vector<std::chrono::milliseconds> jumps;
        Kind kind;
    } cases[] = {
        {"both attempts' time used up", 10s, {700ms, 1100ms}, Kind::timeout},
        {"the deadline before the first attempt's end", 500ms, {600ms}, Kind::invalid},
        {"the deadline during the retransmission", 1s, {700ms, 400ms}, Kind::invalid},
    };
    // With waits of 650 and 1050 ms, jumps of 700 and 1100 end both attempts well inside 10 s. A
    // jump of 600 passes the 500 ms budget while the first attempt still has 50 ms left. In the
    // last case 700 ends the first attempt and 400 more makes 1100, past the 1 s deadline but
    // short of the second attempt's end at about 1750.
    for (const auto& c : cases) {
        TestUptime clock;
        NATProbe::Worker worker(c.budget, clock.uptime());
        NATProbe::Session session{worker, {}, "127.0.0.1", std::nullopt, {}};
        SilentServer silent;
        ASSERT_NE(silent.port, 0) << c.name;
        const int socket = STUNPortObservation::boundSocket("127.0.0.1", loopbackIndex());
        ASSERT_GE(socket, 0) << c.name;
        const STUNEndpoint endpoint{"127.0.0.1", silent.port};
        std::optional<Kind> kind;
        std::atomic<bool> done{false};
        // The exchange blocks, so it needs its own thread while this one moves the clock. Its
        // result is read only after the join.
        std::thread probe([&] {
            kind = NATProbe::exchange(socket, endpoint, endpoint, STUNBinding::Change::none,
                                      NATProbe::requestSchedule, session)
                       .kind;
            done = true;
        });
        int sent = 0;
        for (const auto jump : c.jumps) {
            if (!silent.received(5s)) break;
            ++sent;
            // The datagram can arrive before the sender has begun to wait. Two more reads show
            // that it is polling, so the jump falls inside the wait and does not shift its
            // starting point.
            const int reads = clock.reads.load();
            while (clock.reads.load() < reads + 2) std::this_thread::sleep_for(1ms);
            clock.advance(jump);
        }
        // Gives the exchange about 2 s of real time to notice the last jump.
        for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(5ms);
        if (!done) clock.advance(1h);  // so that a wrong wait still ends
        probe.join();
        ::close(socket);
        // The loop above stops early when a request does not arrive, and that shows here as a
        // smaller count.
        EXPECT_EQ(sent, static_cast<int>(c.jumps.size())) << c.name;
        EXPECT_FALSE(silent.received(100ms)) << c.name << ": nothing sent after the last wait";
        EXPECT_EQ(kind, c.kind) << c.name;
    }
}

TEST(NATProbe, ACancelDuringTheFilteringTestsEndsTheWaitAtTheEndOfItsSliceAndSendsNothingMore) {
    // The uptime stands still, so the request's 650 ms never run out: only the cancel ends the wait.
    TestUptime clock;
    NATProbe::Worker worker(10s, clock.uptime());
    NATProbe::Session session{worker, {}, "127.0.0.1", std::nullopt, {}};
    SilentServer silent;
    ASSERT_NE(silent.port, 0);
    const int socket = STUNPortObservation::boundSocket("127.0.0.1", loopbackIndex());
    ASSERT_GE(socket, 0);

    // The mapping tests as a full-cone NAT in front of S and its alternate S2 answers them; the filtering
    // tests are sent for real, to the silent server standing in for S (the exchange that they make once
    // their route check passed: loopback has no route to check).
    const STUNEndpoint S{"11.0.0.1", 3478};
    const std::string S2 = "11.0.0.2";
    const STUNEndpoint standIn{"127.0.0.1", silent.port};
    const STUNEndpoint mapped{"44.0.0.9", 40001};
    STUNBehaviorTest::Requests requests;
    requests.guard = [&](const STUNEndpoint&) { return !worker.stopped(); };
    // Each server reports the other address with port 3479 and is itself the origin, as the
    // filtering stage requires. The mapped endpoint is the same for each destination, which makes
    // the mapping independent.
    requests.exchange = [&](const STUNEndpoint& to, const STUNEndpoint& responder, STUNBinding::Change) {
        const std::string other = to.ip == S.ip ? S2 : S.ip;
        return STUNBehaviorTest::Reply::of(STUNBinding{mapped, responder, STUNEndpoint{other, 3479}});
    };
    requests.transact = [&](const STUNEndpoint&, const STUNEndpoint&, STUNBinding::Change change) {
        return NATProbe::exchange(socket, standIn, standIn, change, NATProbe::requestSchedule, session);
    };
    // Not needed here, because the first answer already names an alternate.
    requests.alternateServer = [](const std::string&) { return std::optional<STUNEndpoint>(); };
    std::vector<NATDiagnosis::Stage> stages;
    requests.progress = [&](NATDiagnosis::Stage stage) { stages.push_back(stage); };

    std::optional<STUNBehaviorTest::Result> result;
    std::thread probe([&] { result = STUNBehaviorTest::run(S, "stun.lab.test.", requests); });
    ASSERT_TRUE(silent.received(5s)) << "the first filtering request";
    // Well inside its waiting slices, then cancelled.
    const int before = clock.reads.load();
    while (clock.reads.load() < before + 3) std::this_thread::sleep_for(1ms);
    // Read before the cancel, so a slice that starts between the two lines is counted as well; the
    // check below allows for one.
    const int atCancel = clock.reads.load();
    worker.cancel();
    // Should the cancel go unseen, the uptime jumps past the deadline so the test ends.
    std::atomic<bool> done{false};
    // Waits about 2 s of real time before stepping in, so a cancel that works never meets the
    // jump.
    std::thread watchdog([&] {
        for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(5ms);
        if (!done) clock.advance(1h);
    });
    probe.join();
    done = true;
    watchdog.join();
    ::close(socket);

    // At most the slice under way when the cancel came began after it.
    EXPECT_LE(clock.reads.load() - atCancel, 1);
    EXPECT_FALSE(silent.received(200ms)) << "no retransmission and no later filtering request";
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mapping, NATDiagnosis::Mapping::independent);
    // The cancelled request is the plain one that opens the filtering stage. Its reply is no
    // binding, so the run returns the mapping already found and leaves filtering undecided.
    EXPECT_EQ(result->filtering, NATDiagnosis::Filtering::unknown);
    EXPECT_EQ(stages, (std::vector{NATDiagnosis::Stage::mapping, NATDiagnosis::Stage::filtering}));
}

// The parameters are taken by value because the coroutine outlives the call that starts it. The
// result is shared with the test, which reads it while the run is still going.
Task<void> runInto(NATProbe::Hosts hosts, STUNPortObservation::Uptime uptime,
                   std::shared_ptr<std::optional<NATDiagnosis>> out) {
    NATProbe::Progress ignored = [](NATDiagnosis::Stage) {};
    auto running = NATProbe::run(true, std::move(ignored), std::move(hosts), std::move(uptime));
    *out = co_await std::move(running);
}

TEST(NATProbe, CancellingTheCallingTaskEndsAWholeRunWithinASliceAndTheRunLooksNoFurther) {
    // Comes before the task is spawned, since the runUntil calls below drive the loop from this
    // thread.
    MainLoop::adoptCurrentThread();
    // The name server never answers and the uptime stands still: only the cancel ends the run.
    testing::PythonResponder silent(testing::kNameServer, {"0"});
    ASSERT_NE(silent.port, 0);
    TestUptime clock;
    // The three names can be asked only of the silent server, so the run stays in its first lookup
    // and no STUN server is contacted.
    const NATProbe::Hosts hosts{"stun.lab.test.", "stun2.lab.test.", "stun3.lab.test.",
                                "127.0.0.1:" + std::to_string(silent.port)};
    auto result = std::make_shared<std::optional<NATDiagnosis>>();
    auto handle = spawn(runInto(hosts, clock.uptime(), result));
    // Well into its waiting slices.
    ASSERT_TRUE(MainLoop::runUntil([&] { return clock.reads.load() >= 5; }, 5s));
    // Still empty, so the run was waiting when the cancel came and had not ended by itself.
    EXPECT_FALSE(result->has_value());
    handle.cancel();
    const int atCancel = clock.reads.load();
    ASSERT_TRUE(MainLoop::runUntil([&] { return handle.isDone(); }, 2s)) << "the cancel ends the run";
    // Keeps the loop turning for another 200 ms so that a slice begun late would still be counted
    // below.
    MainLoop::runUntil([] { return false; }, 200ms);
    EXPECT_LE(clock.reads.load() - atCancel, 2) << "no slice after the one under way";
    silent.finish();
}

}  // namespace
}  // namespace vexa::diagnostics
