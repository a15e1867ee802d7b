/*
 * Drives pairs of transport pages, in one process and over loopback, through the calls a host
 * makes and checks the events and answers that come out. `Probe` wraps a page, records each event
 * and question, and offers blocking calls that turn the GLib main context until the reply is
 * there. Tests take `connect` first, which carries offer and answer between two probes, and then
 * use one side's calls and the other side's recorded events. Most suites run for each pairing of
 * the two engines. Event lists only grow, so a test that waits for a repeated event notes the
 * list's size or a count beforehand. Calls that must fall into one turn go to the page directly,
 * since the probe's own helpers turn the context.
 */
#include "transport/page/transport_page.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/bytes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>
#include <tuple>

namespace vexa::transport {
namespace {

using namespace platform::webrtc;

using namespace std::chrono_literals;
using json = nlohmann::json;

// Turns the main context until `done` holds or the limit passes.
template <typename F>
bool runUntil(F&& done, std::chrono::milliseconds limit = 20s) {
    // The steady clock keeps the limit unaffected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // An iteration of the context blocks until some source is ready. This timer wakes it every 10
    // ms, so that `done` and the deadline are looked at even when the engines are silent.
    const guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // The condition is asked once more after the loop, so it may run again after having held.
    // Conditions that send something therefore latch their success in a variable.
    return done();
}

// A missing key and a value of another type both read as an empty string; a test that must tell
// them apart uses `contains` or `std::get`.
std::string text(const PageBody& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end()) return "";
    const auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : "";
}

// A page with its host's side recorded. The callbacks capture `this`, so a probe must stay at one
// address for as long as its page lives. Events are appended in the order they arrive and are not
// removed, which lets tests use an index into the list as a point in time.
struct Probe {
    std::shared_ptr<TransportPage> page;
    std::vector<PageBody> events;
    std::function<void(const PageBody&)> onEvent;  // runs inside the engine's event, after recording it
    bool loaded = false;
    struct Question {
        std::string handler;
        PageBody body;
    };
    std::vector<Question> questions;
    // Answers the page's questions; unset, each is refused as the bridge refuses a stale one.
    std::function<TransportPage::Reply(const Question&)> answer;

    // Returns with the page loaded, or with a failed expectation after 20 seconds. The host is
    // attached before loading starts, because `loaded` is what the wait at the end depends on.
    explicit Probe(Engine engine, EngineConfiguration configuration = loopback()) {
        page = createTransportPage(engine, std::move(configuration));
        TransportPage::Host host;
        host.loaded = [this] { loaded = true; };
        host.event = [this](const PageBody& body) {
            // Recorded before `onEvent` runs, so that callback can already search the list. It is
            // given the page's own body, not the stored copy, which a further append could move.
            events.push_back(body);
            if (onEvent) onEvent(body);
        };
        host.question = [this](const std::string& handler, const PageBody& body, TransportPage::Completion done) {
            questions.push_back({handler, body});
            // The reply is given inside the question itself, so a probe leaves no question open.
            done(answer ? answer(questions.back()) : TransportPage::Reply::ofError("transport.connection.changed"));
        };
        page->attach(std::move(host));
        page->load();
        EXPECT_TRUE(runUntil([this] { return loaded; }));
    }

    static EngineConfiguration loopback() {
        EngineConfiguration c;
        c.localAddresses = {"127.0.0.1"};
        return c;
    }

    // Makes a named call and blocks until it is answered. Turning the context also delivers
    // whatever else is due, so events and even other replies may be recorded before this returns;
    // tests that need several calls in one turn go to `page->call` instead.
    TransportPage::Reply call(const std::string& method, std::int64_t token, TransportPage::Options options = {},
                              std::optional<std::string> scope = std::nullopt) {
        std::optional<TransportPage::Reply> reply;
        page->call(method, token, options, scope, [&](TransportPage::Reply r) { reply = std::move(r); });
        EXPECT_TRUE(runUntil([&] { return reply.has_value(); })) << method;
        // A call without an answer has already failed the expectation above; the made-up error
        // lets the test go on without reading an empty optional.
        return reply.value_or(TransportPage::Reply::ofError("no reply"));
    }

    // Bytes as they are, through the page's `send`.
    TransportPage::Reply send(Payload payload, std::int64_t token, std::optional<std::string> scope = std::nullopt) {
        std::optional<TransportPage::Reply> reply;
        page->send(token, std::move(payload), scope, [&](TransportPage::Reply r) { reply = std::move(r); });
        EXPECT_TRUE(runUntil([&] { return reply.has_value(); }));
        return reply.value_or(TransportPage::Reply::ofError("no reply"));
    }

    // A typed call, through the page's `request`.
    TransportPage::Reply request(const Request& request, std::int64_t token,
                                 std::optional<std::string> scope = std::nullopt) {
        std::optional<TransportPage::Reply> reply;
        page->request(token, request, scope, [&](TransportPage::Reply r) { reply = std::move(r); });
        EXPECT_TRUE(runUntil([&] { return reply.has_value(); }));
        return reply.value_or(TransportPage::Reply::ofError("no reply"));
    }

    // For calls that are meant to succeed: an error fails the test and names the method, and a
    // missing value reads as an empty string.
    std::string value(const std::string& method, std::int64_t token, TransportPage::Options options = {}) {
        auto r = call(method, token, std::move(options));
        EXPECT_FALSE(r.error) << method << ": " << r.error.value_or("");
        return r.value.value_or("");
    }

    // With `from` set to an earlier `events.size()`, only later events are considered. The pointer
    // leads into the vector and is good until the next event is recorded.
    const PageBody* find(const std::string& event, std::size_t from = 0) const {
        for (std::size_t i = from; i < events.size(); ++i)
            if (text(events[i], "event") == event) return &events[i];
        return nullptr;
    }
    // Satisfied by an event recorded at any time, including before the call. To wait for a second
    // event of the same name, use `find` with a starting index or compare counts.
    bool waitFor(const std::string& event, std::chrono::milliseconds limit = 20s) {
        return runUntil([&] { return find(event) != nullptr; }, limit);
    }
    // One entry for each event of that name, empty where the event has no text value, so the size
    // also serves as a count of events.
    std::vector<std::string> values(const std::string& event) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (text(e, "event") == event) out.push_back(text(e, "value"));
        return out;
    }
};

// Carries the offer to the answerer and the answer back, then waits for both sides. No candidates
// travel separately here, so each description must already hold its own; hence the two checks for
// candidate lines. Both sides use the same token. A failed ASSERT leaves this helper, not the test
// that called it.
void connect(Probe& offerer, Probe& answerer, std::int64_t token, TransportPage::Options offerOptions = {}) {
    const auto offer = offerer.value("createOffer", token, offerOptions);
    ASSERT_NE(offer.find("a=candidate:"), std::string::npos) << offer;
    const auto answer = answerer.value("createAnswer", token, {{"sdp", offer}, {"stunURL", ""}});
    ASSERT_NE(answer.find("a=candidate:"), std::string::npos) << answer;
    offerer.value("acceptAnswer", token, {{"sdp", answer}});
    ASSERT_TRUE(offerer.waitFor("connected"));
    ASSERT_TRUE(answerer.waitFor("connected"));
}

// Connected, with the file channel ready on both sides.
void connectWithFiles(Probe& sender, Probe& receiver, std::int64_t token) {
    connect(sender, receiver, token);
    sender.value("enableFiles", token);
    receiver.value("enableFiles", token);
    // Each side reports the channel for itself, so one side's event says nothing about the
    // other's; both are awaited.
    ASSERT_TRUE(sender.waitFor("fileReady"));
    ASSERT_TRUE(receiver.waitFor("fileReady"));
}

// Two engines: the offerer's and the answerer's. Each engine runs against itself and against the other,
// so either side of a connection may be today's engine or the native one.
struct Engines {
    Engine offerer, answerer;
};

class TransportPagePair : public ::testing::TestWithParam<Engines> {
protected:
    // Built, and thereby loaded, before the test body starts. By the naming used throughout, `a`
    // makes the offer and `b` answers it.
    Probe a{GetParam().offerer}, b{GetParam().answerer};
};

// Gives names such as "gst_offers_native", which tell in a failure report which engine had which
// role.
std::string pairName(const ::testing::TestParamInfo<Engines>& info) {
    return std::string(engineName(info.param.offerer)) + "_offers_" + engineName(info.param.answerer);
}

INSTANTIATE_TEST_SUITE_P(Engines, TransportPagePair,
                         ::testing::Values(Engines{Engine::gst, Engine::gst}, Engines{Engine::native, Engine::native},
                                           Engines{Engine::native, Engine::gst}, Engines{Engine::gst, Engine::native}),
                         pairName);

class TransportPageEngine : public ::testing::TestWithParam<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, TransportPageEngine, ::testing::Values(Engine::gst, Engine::native),
                         [](const ::testing::TestParamInfo<Engine>& info) { return engineName(info.param); });

// Walks one connection through its whole life: connect, each data channel, statistics, address
// exchange and close. The parts build on each other, so their order matters.
TEST_P(TransportPagePair, TwoPagesConnectAndCarryEveryChannel) {
    connect(a, b, 1);
    for (auto* p : {&a, &b}) {
        // Whatever was reported up to here belongs to the connection just made, so each event must
        // hold its token, 1.
        for (const auto& e : p->events) EXPECT_EQ(std::get<std::int64_t>(e.at("token")), 1);
        // Comparing the whole list also checks that "connected" came exactly once on each side.
        // The text names the kind of route, here a direct one between host candidates.
        EXPECT_EQ(p->values("connected"), std::vector<std::string>{"host"});
    }

    // The terminal channel becomes ready without an enabling call, unlike the file and browser
    // channels below.
    ASSERT_TRUE(a.waitFor("terminalReady"));
    ASSERT_TRUE(b.waitFor("terminalReady"));
    EXPECT_EQ(a.value("sendTerminal", 1, {{"text", "{\"ping\":{}}"}}), "sent");
    EXPECT_EQ(b.value("sendTerminal", 1, {{"text", "{\"pong\":{}}"}}), "sent");
    ASSERT_TRUE(b.waitFor("terminal"));
    ASSERT_TRUE(a.waitFor("terminal"));
    EXPECT_EQ(b.values("terminal"), std::vector<std::string>{"{\"ping\":{}}"});

    // The file channel is ready only once both sides enabled it.
    EXPECT_TRUE(a.call("sendFile", 1, {{"text", "x"}}).error);
    a.value("enableFiles", 1);
    // A wait that is expected to run out: for 300 ms one side's enable alone must not make the
    // channel ready.
    EXPECT_FALSE(a.waitFor("fileReady", 300ms));
    b.value("enableFiles", 1);
    ASSERT_TRUE(a.waitFor("fileReady"));
    ASSERT_TRUE(b.waitFor("fileReady"));
    // One call with two texts in a JSON array arrives as two frames, in the order of the array.
    EXPECT_EQ(a.value("sendFile", 1, {{"texts", "[\"one\",\"two\"]"}}), "sent");
    ASSERT_TRUE(runUntil([&] { return b.values("fileFrame").size() == 2; }));
    EXPECT_EQ(b.values("fileFrame"), (std::vector<std::string>{"one", "two"}));

    a.value("enableBrowser", 1);
    b.value("enableBrowser", 1);
    ASSERT_TRUE(b.waitFor("browserReady"));
    EXPECT_EQ(b.value("sendBrowserFrame", 1, {{"text", "{\"b\":1}"}}), "sent");
    ASSERT_TRUE(a.waitFor("browserFrame"));

    b.value("sendExchange", 1, {{"text", "sealed"}});
    ASSERT_TRUE(a.waitFor("message"));
    EXPECT_EQ(a.values("message"), std::vector<std::string>{"sealed"});
    a.value("sendDisplayName", 1, {{"name", "Desk"}});
    ASSERT_TRUE(b.waitFor("peerDisplayName"));

    // Statistics: the selected pair on loopback, byte counters, and after a second the peer's report.
    ASSERT_TRUE(runUntil([&] {
        const auto stats = json::parse(a.value("connectionStatistics", 1));
        return stats.contains("peerSelectedLocalCandidate") && stats.contains("roundTripTimeSeconds");
    }));
    const auto stats = json::parse(a.value("connectionStatistics", 1));
    EXPECT_EQ(stats["localCandidate"]["address"], "127.0.0.1");
    EXPECT_EQ(stats["localCandidate"]["candidateType"], "host");
    EXPECT_EQ(stats["remoteCandidate"]["address"], "127.0.0.1");
    // Nothing on loopback rewrites addresses, so the port the peer sees must be the port this side
    // uses.
    EXPECT_EQ(stats["peerObservedLocalCandidate"]["port"], stats["localCandidate"]["port"]);
    EXPECT_EQ(stats["connectionState"], "connected");
    EXPECT_EQ(stats["sent"]["scope"], "data-channel");
    EXPECT_GT(stats["sent"]["bytes"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(stats.contains("localFingerprint"));

    // LAN addresses go to the peer, which carries them in its statistics.
    a.value("requestLANAddresses", 1);
    ASSERT_TRUE(b.waitFor("lanAddressesRequested"));
    // The request's identifier arrives as the event's value and has to be handed back with the
    // reply.
    const auto id = b.values("lanAddressesRequested").front();
    EXPECT_EQ(b.value("localLANSelection", 1, {{"requestID", id}}), "127.0.0.1");
    b.value("replyLANAddresses", 1, {{"requestID", id}, {"addresses", "[\"192.0.2.10\"]"}});
    ASSERT_TRUE(
        runUntil([&] { return json::parse(a.value("connectionStatistics", 1)).contains("remoteLANAddresses"); }));

    // A call for an older connection is refused; close reaches the peer.
    EXPECT_EQ(a.call("sendTerminal", 0, {{"text", "x"}}).error, "transport.connection.changed");
    // `close` comes with a new token, 2, and still ends connection 1; the peer then hears
    // "disconnected".
    a.value("close", 2);
    ASSERT_TRUE(b.waitFor("disconnected"));
}

TEST_P(TransportPagePair, AHeldPeerIsReachedOnceReleased) {
    // The answerer holds back the offer's candidates until it is told to release them. Its own
    // candidates still go out in the answer, so the offerer can accept that answer before the
    // release.
    const auto offer = a.value("createOffer", 2);
    const auto answer =
        b.value("createAnswer", 2, {{"sdp", offer}, {"stunURL", ""}, {"deferRemoteCandidates", "1"}});
    ASSERT_NE(answer.find("a=candidate:"), std::string::npos) << "the answer still carries this side's own";
    a.value("acceptAnswer", 2, {{"sdp", answer}});
    // An empty value without an error is the plain success of this call. The second release
    // succeeds in the same way, so a repeated call does no harm.
    EXPECT_EQ(b.value("releaseManualGuestCandidates", 2), "");
    EXPECT_EQ(b.value("releaseManualGuestCandidates", 2), "") << "nothing more to release";
    ASSERT_TRUE(a.waitFor("connected"));
    ASSERT_TRUE(b.waitFor("connected"));
    EXPECT_EQ(a.value("releaseManualGuestCandidates", 2), "") << "an offerer holds nothing";
}

// Covers both ways of closing the terminal: with recovery allowed, either side may open it again;
// without, a request to reopen is turned down.
TEST_P(TransportPagePair, TerminalChannelClosesAndReopens) {
    connect(a, b, 5);
    ASSERT_TRUE(b.waitFor("terminalReady"));
    a.value("closeTerminalChannel", 5, {{"allowRecovery", "1"}});
    ASSERT_TRUE(b.waitFor("terminalClosed"));
    // Text for a closed terminal is answered with the value "discarded", not with an error.
    EXPECT_EQ(b.value("sendTerminal", 5, {{"text", "x"}}), "discarded");
    // Connecting has already recorded a "terminalReady" on this side, so the search for the new
    // one has to start behind it.
    const auto before = a.events.size();
    EXPECT_EQ(b.value("reopenTerminalChannel", 5), "requested");
    ASSERT_TRUE(runUntil([&] { return a.find("terminalReady", before) != nullptr; }));
    EXPECT_EQ(b.value("sendTerminal", 5, {{"text", "again"}}), "sent");
    ASSERT_TRUE(runUntil([&] { return !a.values("terminal").empty(); }));
    EXPECT_EQ(a.values("terminal"), std::vector<std::string>{"again"});

    a.value("closeTerminalChannel", 5, {{"allowRecovery", "0"}});
    // The refusal comes as a value; `value` would fail the test if it came as an error.
    EXPECT_EQ(a.value("reopenTerminalChannel", 5), "refused");
}

// A close made while the channel is still opening is kept until it opens, on either side and every
// round: the peer hears the channel open, once, and close.
TEST_P(TransportPagePair, TerminalClosedWhileOpeningStillCloses) {
    connect(a, b, 7);
    ASSERT_TRUE(a.waitFor("terminalReady"));
    ASSERT_TRUE(b.waitFor("terminalReady"));
    // Starts the rounds from a closed channel on both sides, so that each reopening below really
    // opens something.
    a.value("closeTerminalChannel", 7, {{"allowRecovery", "1"}});
    ASSERT_TRUE(b.waitFor("terminalClosed"));
    ASSERT_TRUE(a.waitFor("terminalClosed"));
    const auto count = [](const Probe& p, const char* event) { return p.values(event).size(); };
    // The closing side alternates: `a` in rounds 0, 2 and 4, `b` in rounds 1, 3 and 5.
    for (int round = 0; round < 6; ++round) {
        Probe& closer = round % 2 ? b : a;
        Probe& peer = round % 2 ? a : b;
        // Counts from before the round. With 2 opens and 2 closes recorded, hearing one more open
        // makes `heard` 1, and `settled` holds again once the third close is in.
        const auto ready = count(peer, "terminalReady"), closed = count(peer, "terminalClosed");
        const auto heard = [&] { return count(peer, "terminalReady") - ready; };
        const auto settled = [&] { return count(peer, "terminalClosed") - closed == heard(); };
        EXPECT_EQ(closer.value("reopenTerminalChannel", 7), "requested") << round;
        closer.value("closeTerminalChannel", 7, {{"allowRecovery", "1"}});
        // Whichever state the close is caught in, the text must not be reported as sent; the empty
        // lists at the end of the test confirm that none arrived.
        EXPECT_NE(closer.value("sendTerminal", 7, {{"text", "late"}}), "sent") << round;
        // `heard() > 0` is needed because `settled` already holds at the start of the round, with
        // nothing heard and nothing closed.
        EXPECT_TRUE(runUntil([&] { return heard() > 0 && settled(); }))
            << "round " << round << ": the peer heard the channel open " << heard() << " times and close "
            << count(peer, "terminalClosed") - closed << " times";
        runUntil([] { return false; }, 100ms);  // nothing opens behind the close
        EXPECT_EQ(heard(), 1u) << round;
        EXPECT_TRUE(settled()) << round;
    }
    // None of the six late texts may have reached either side.
    EXPECT_TRUE(a.values("terminal").empty());
    EXPECT_TRUE(b.values("terminal").empty());
}

// A terminal reopened and closed at once, round after round from either side, loses no channel: the
// peer hears each one open and close, the side that closed it hears the close of any it heard open,
// and the terminal then opens on both sides and carries text both ways.
TEST_P(TransportPagePair, TerminalReopenedAndClosedAtOnceRoundAfterRoundStaysUsable) {
    connect(a, b, 9);
    ASSERT_TRUE(a.waitFor("terminalReady"));
    ASSERT_TRUE(b.waitFor("terminalReady"));
    const auto count = [](const Probe& p, const char* event) { return p.values(event).size(); };
    // Compares counts since the probe was made, so the opening that came with the connection is
    // included and is evened out by the first close.
    const auto settled = [&](const Probe& p) { return count(p, "terminalReady") == count(p, "terminalClosed"); };
    a.value("closeTerminalChannel", 9, {{"allowRecovery", "1"}});
    ASSERT_TRUE(runUntil([&] { return settled(a) && settled(b); }));
    // 60 rounds, 30 from each side, with no pause between them: each starts as soon as the one
    // before has settled.
    for (int round = 0; round < 60; ++round) {
        Probe& closer = round % 2 ? b : a;
        Probe& peer = round % 2 ? a : b;
        const auto ready = count(peer, "terminalReady"), closed = count(peer, "terminalClosed");
        ASSERT_EQ(closer.value("reopenTerminalChannel", 9), "requested") << "round " << round;
        closer.value("closeTerminalChannel", 9, {{"allowRecovery", "1"}});
        // The peer must hear a new open and a new close. The closer may have closed before its own
        // side heard the channel open, so for it only the balance of the two counts is required.
        ASSERT_TRUE(runUntil([&] {
            return count(peer, "terminalReady") > ready && count(peer, "terminalClosed") > closed && settled(closer);
        })) << "round " << round << ": the peer heard " << count(peer, "terminalReady") - ready << " open, "
            << count(peer, "terminalClosed") - closed << " closed; the closer heard " << count(closer, "terminalReady")
            << " open, " << count(closer, "terminalClosed") << " closed";
        // Waiting for "more than before" would also accept two opens; this pins it to exactly one.
        EXPECT_EQ(count(peer, "terminalReady"), ready + 1) << "round " << round;
    }
    // After the rounds, one reopening by `a` must make the terminal ready on both sides again.
    const auto readyA = count(a, "terminalReady"), readyB = count(b, "terminalReady");
    ASSERT_EQ(a.value("reopenTerminalChannel", 9), "requested");
    ASSERT_TRUE(runUntil([&] { return count(a, "terminalReady") > readyA && count(b, "terminalReady") > readyB; }));
    EXPECT_EQ(a.value("sendTerminal", 9, {{"text", "to b"}}), "sent");
    EXPECT_EQ(b.value("sendTerminal", 9, {{"text", "to a"}}), "sent");
    ASSERT_TRUE(runUntil([&] { return !a.values("terminal").empty() && !b.values("terminal").empty(); }));
    EXPECT_EQ(b.values("terminal"), std::vector<std::string>{"to b"});
    EXPECT_EQ(a.values("terminal"), std::vector<std::string>{"to a"});
}

// The close takes effect on the engine's own thread later: text sent to a closed terminal in the
// meantime would be lost there, so it is refused at once, and so is text still waiting for the
// channel to open, whose close the engine may never hear of.
TEST_P(TransportPagePair, TerminalTakesNoTextOnceClosed) {
    // Uses the page directly where it matters: `Probe::call` waits for the reply and turns the
    // context, which would give the engine time to carry out the close before the next text is
    // sent.
    connect(a, b, 7);
    ASSERT_TRUE(a.waitFor("terminalReady"));
    ASSERT_TRUE(b.waitFor("terminalReady"));
    using Answer = std::shared_ptr<std::optional<TransportPage::Reply>>;
    // The answer is held jointly by the test and the callback, so a reply that comes after the
    // test stopped waiting still has a place to go.
    const auto send = [](Probe& p, const char* text) {
        auto answer = std::make_shared<std::optional<TransportPage::Reply>>();
        p.page->call("sendTerminal", 7, {{"text", text}}, std::nullopt,
                     [answer](TransportPage::Reply r) { *answer = std::move(r); });
        return answer;
    };
    const auto call = [](Probe& p, const char* method, TransportPage::Options options = {}) {
        p.page->call(method, 7, options, std::nullopt, [](TransportPage::Reply) {});
    };
    const auto close = [&](Probe& p) { call(p, "closeTerminalChannel", {{"allowRecovery", "1"}}); };
    // Five seconds are enough for an answer that is due at once. "no answer" keeps a missing reply
    // distinct from an empty value in the failure message.
    const auto answered = [](const Answer& answer) {
        runUntil([&] { return answer->has_value(); }, 5s);
        return answer->has_value() ? answer->value().value.value_or("") : "no answer";
    };
    // Open: closed and sent to in the same turn.
    close(a);
    // Between the close and this text nothing has turned the context, so the refusal cannot depend
    // on the engine having finished the close.
    EXPECT_EQ(answered(send(a, "late")), "discarded");
    ASSERT_TRUE(b.waitFor("terminalClosed"));
    ASSERT_TRUE(a.waitFor("terminalClosed"));
    // Opening: reopened, sent to, closed and sent to again in the same turn.
    for (Probe* closer : {&a, &b}) {
        // Four calls in one turn. `early` is sent before the close and `late` after it, and they
        // are answered differently.
        call(*closer, "reopenTerminalChannel");
        const auto early = send(*closer, "early");
        close(*closer);
        const auto late = send(*closer, "late");
        // The channel may already be open when it is made: then the early frame goes out.
        const auto first = answered(early);
        // "creationInterrupted" tells the sender that the channel it was waiting for was closed
        // before it opened.
        EXPECT_TRUE(first == "sent" || first == "creationInterrupted") << first;
        EXPECT_EQ(answered(late), "discarded");
        // Lets this round's channel finish closing before the other side starts its own.
        runUntil([] { return false; }, 300ms);
    }
    // Only "late" is counted: an "early" frame may rightly have been delivered.
    for (Probe* p : {&a, &b}) EXPECT_EQ(std::ranges::count(p->values("terminal"), "late"), 0);
}

// A batch that finds the file channel full waits for the room the peer's reading makes, and is taken
// whole, in order, rather than answered "busy" while the channel drains. Room is reported by the channel:
// a batch still waiting when its long deadline would come is one that report never released.
TEST_P(TransportPagePair, AFileBatchWaitsForRoomInAFullChannel) {
    // `busyBytes` sets how much may be queued before the channel counts as full, and each batch is
    // given as a number of messages and the size of one.
    struct Case {
        const char* name;
        std::uint64_t busyBytes;
        std::vector<std::pair<std::size_t, std::size_t>> batches;  // messages of a batch, bytes of a message
    };
    // A large batch holds 16 * 61440 = 983040 bytes: about twice the 491520-byte budget of the
    // second case, and far beyond the 1-byte budget of the first.
    const std::vector<Case> cases = {
        // Each batch fills the channel, so each waits for a report of its own.
        {"batches that each fill the channel", 1, std::vector<std::pair<std::size_t, std::size_t>>(12, {16, 60 * 1024})},
        // One fall under the budget has room for several small batches behind a large one: all go, in order,
        // and none waits for a report that no further fall would make.
        {"small batches behind a large one",
         480 * 1024,
         {{16, 60 * 1024}, {1, 1024}, {1, 1024}, {1, 1024}, {1, 1024}, {1, 1024}, {1, 1024}, {1, 1024}, {1, 1024}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto tight = Probe::loopback();
        tight.busyBytes = test.busyBytes;
        // Two minutes is far longer than the 20 seconds the test waits for its replies. A batch
        // let go only by this deadline would therefore fail the test instead of passing late.
        tight.fileRoomWait = std::chrono::minutes(2);
        Probe sender(GetParam().offerer, tight), receiver(GetParam().answerer);
        connectWithFiles(sender, receiver, 4);

        // All handed over in one turn, each after the one before has filled the channel.
        const auto replies = std::make_shared<std::vector<std::optional<TransportPage::Reply>>>(test.batches.size());
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < test.batches.size(); ++i) {
            const auto [messages, bytes] = test.batches[i];
            // Each batch is filled with its own letter, 'a' for the first and 'b' for the second,
            // so a frame out of order shows in the comparison below.
            const std::vector<std::string> batch(messages, std::string(bytes, static_cast<char>('a' + i)));
            expected.insert(expected.end(), batch.begin(), batch.end());
            sender.page->send(4, FileBatch{batch}, std::nullopt, [replies, i](TransportPage::Reply r) { (*replies)[i] = r; });
        }
        ASSERT_TRUE(runUntil([&] { return std::ranges::all_of(*replies, [](auto& r) { return r.has_value(); }); }));
        for (std::size_t i = 0; i < replies->size(); ++i)
            EXPECT_EQ((*replies)[i]->value.value_or("error"), "sent") << "batch " << i;
        // The first case expects 12 * 16 = 192 frames, the second 16 + 8 = 24. Waiting for "at
        // least" and then requiring equality also catches surplus frames that have arrived.
        ASSERT_TRUE(runUntil([&] { return receiver.values("fileFrame").size() >= expected.size(); }));
        const auto frames = receiver.values("fileFrame");
        ASSERT_EQ(frames.size(), expected.size());
        // ASSERT stops at the first wrong frame; one shift would otherwise report each frame after
        // it.
        for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i], expected[i]) << "frame " << i;
    }
}

// A batch goes whole or not at all: refused for one message the peer cannot take, busy while the
// channel holds more than its budget, and a terminal frame congested past its own.
TEST_P(TransportPagePair, AFullOrRefusedChannelTakesNothingOfABatch) {
    auto tight = Probe::loopback();
    // A budget of one byte makes the channel count as full as soon as a batch is left waiting in
    // it.
    tight.busyBytes = 1;
    tight.fileRoomWait = std::chrono::milliseconds(0);  // a full channel is answered at once
    tight.congestedBytes = 1;
    Probe sender(GetParam().offerer, tight), receiver(GetParam().answerer);
    connectWithFiles(sender, receiver, 4);

    // The first message alone would be acceptable; the second, of 300,000 bytes, has the batch
    // refused. Neither "first" here nor "second" below may arrive, which the exact frame count
    // further down checks.
    const auto refused = sender.call("sendFile", 4, {{"texts", json({"first", std::string(300'000, 'x')}).dump()}});
    EXPECT_TRUE(refused.error.value_or("").starts_with("transport.message.too.large (")) << refused.error.value_or("");
    EXPECT_EQ(sender.send(FileBatch{{"second", ""}}, 4).error, "transport.message.empty");

    const std::vector<std::string> batch(16, std::string(60 * 1024, 'f'));
    std::size_t sent = 0;
    // Sends one batch at a time until one is not taken. How many fit depends on how fast the
    // channel drains, so the number is counted instead of fixed; 200 merely ends the loop should
    // none be turned away.
    std::string answer;
    while (sent < 200 && (answer = sender.send(FileBatch{batch}, 4).value.value_or("error")) == "sent") ++sent;
    EXPECT_EQ(answer, "busy");
    // Each accepted batch must arrive complete: `sent` batches of 16 frames.
    ASSERT_TRUE(runUntil([&] { return receiver.values("fileFrame").size() >= sent * batch.size(); }));
    // Gives frames of the rejected batches time to turn up before the count is checked again.
    runUntil([] { return false; }, 300ms);
    EXPECT_EQ(receiver.values("fileFrame").size(), sent * batch.size()) << "a busy batch sent nothing";

    // The same loop for the terminal, which has its own budget and answers "congested" where the
    // file channel answers "busy".
    ASSERT_TRUE(sender.waitFor("terminalReady"));
    const std::string frame(60 * 1024, 't');
    std::size_t frames = 0;
    while (frames < 200 && (answer = sender.value("sendTerminal", 4, {{"text", frame}})) == "sent") ++frames;
    EXPECT_EQ(answer, "congested");
}

// A connection stops while its channel waits for room that a peer gone without a word will never make:
// the peer's side is taken away first, then more is sent than the channel's buffer holds.
TEST_P(TransportPagePair, AStopWhileTheChannelWaitsForRoomEnds) {
    auto roomy = Probe::loopback();
    // 256u << 20 is 268435456 bytes. The 32 batches below come to 32 * 983040 = 31457280, so the
    // budget is not what stops them.
    roomy.busyBytes = 256u << 20;
    roomy.fileRoomWait = std::chrono::milliseconds(0);
    auto sender = std::make_unique<Probe>(GetParam().offerer, roomy);
    auto receiver = std::make_unique<Probe>(GetParam().answerer);
    connectWithFiles(*sender, *receiver, 4);
    // Destroyed before anything is sent, so nobody reads what follows.
    receiver.reset();
    const std::vector<std::string> batch(16, std::string(60 * 1024, 'f'));
    // The replies are of no interest here; the sends exist to leave data behind in the channel.
    for (int i = 0; i < 32; ++i) sender->send(FileBatch{batch}, 4);
    // Time for the engine to reach the point where it waits for room.
    runUntil([] { return false; }, 500ms);

    // A stop that never returns would hold the test until its time-out: this ends it with a reason instead.
    std::atomic<bool> stopped{false};
    // A thread of its own, because the stop under test blocks the main one. It looks every 100 ms,
    // at most 300 times, which makes 30 seconds.
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !stopped; ++i) std::this_thread::sleep_for(100ms);
        if (stopped) return;
        std::fputs("the connection's stop still waits after 30 s\n", stderr);
        // Ends the process without running destructors or joining threads, either of which could
        // wait on the stop that hangs.
        std::_Exit(1);
    });
    // The step under test: destroying the probe stops the connection. The flag must be set before
    // the join, or the watchdog would run out its time and end the process.
    sender.reset();
    stopped = true;
    watchdog.join();
}

TEST_P(TransportPageEngine, RefusesWhatItCannotDo) {
    // No connection is made in this test, so each answer shows which check comes first.
    Probe a(GetParam());
    // Screen video needs a connection.
    EXPECT_EQ(a.call("sendGuestVideoPacket", 1).error, "transport.connection.changed");
    EXPECT_EQ(a.call("requestScreenAudio", 1).error, "transport.connection.changed");
    EXPECT_EQ(a.call("confirmManualGuestPeer", 1).error, "transport.connection.changed");
    EXPECT_EQ(a.call("releaseManualGuestCandidates", 1).error, "transport.connection.changed");
    // There is neither a connection nor a registered screen here; the scope error shows that the
    // scope is checked before the connection.
    EXPECT_EQ(a.call("sendTerminal", 1, {}, "6BA7B810-9DAD-41D1-80B4-00C04FD430C8").error,
              "transport.screen.scope.invalid");
    // An unknown name is reported as such although nothing is connected, and the name is repeated
    // in the detail.
    EXPECT_EQ(a.call("noSuchMethod", 1).error, "transport.module.method.unknown (noSuchMethod)");
    // Starting calls need no connection, so their options are read and the description itself is
    // what gets refused.
    EXPECT_TRUE(a.call("createAnswer", 1, {{"sdp", "not a description"}}).error.value_or("").starts_with(
        "transport.sdp.invalid"));
    EXPECT_EQ(a.call("createOffer", 1, {{"stunURL", "http://example.invalid"}}).error,
              "transport.stun.invalid (http://example.invalid)");
    EXPECT_EQ(a.call("sendTerminal", 1, {{"text", "x"}}).error, "transport.connection.changed");
    // Closing with nothing open is a success with an empty value, so a host may close without
    // keeping track.
    EXPECT_EQ(a.value("close", 1), "");
}

// The side that enables last is ready at once and may send in the same turn; its frames travel on
// another stream than its enable and can reach the peer first. None of them is lost.
TEST_P(TransportPagePair, FramesSentTheMomentThePeerIsReadyAllArrive) {
    // The same count is used for sending and for checking: 50 texts, "0" to "49".
    constexpr int frames = 50;
    struct Case {
        const char* enable;
        const char* send;
        const char* ready;
        const char* frame;
    };
    for (const auto& [enable, send, ready, frame] :
         {Case{"enableFiles", "sendFile", "fileReady", "fileFrame"},
          Case{"enableBrowser", "sendBrowserFrame", "browserReady", "browserFrame"}}) {
        // New probes for each channel, so events of the first case cannot satisfy the waits of the
        // second.
        Probe a(GetParam().offerer), b(GetParam().answerer);
        connect(a, b, 6);
        a.value(enable, 6);
        runUntil([] { return false; }, 300ms);  // a's enable reaches b
        // Runs inside the event that reports the channel as ready, the earliest moment a host
        // could send. It calls the page directly, because `Probe::call` would turn the main
        // context from within one of its own events.
        b.onEvent = [&](const PageBody& body) {
            if (text(body, "event") != ready) return;
            for (int i = 0; i < frames; ++i)
                b.page->call(send, 6, {{"text", std::to_string(i)}}, std::nullopt, [](TransportPage::Reply) {});
        };
        // `b` enables last, so its channel becomes ready first and the callback fires.
        b.value(enable, 6);
        ASSERT_TRUE(runUntil([&] { return a.values(frame).size() == frames; }, 5s))
            << frame << ": " << a.values(frame).size() << " of " << frames;
        // With the count already known to be 50, first and last show that the frames begin and end
        // in the order they were sent.
        EXPECT_EQ(a.values(frame).front(), "0");
        EXPECT_EQ(a.values(frame).back(), std::to_string(frames - 1));
    }
}

// The peer writes its description, fingerprint line included; bytes there that are not UTF-8 must not
// stop the statistics.
TEST_P(TransportPagePair, StatisticsSurviveAPeerFingerprintThatIsNotUTF8) {
    // Works on the offer text on its way to `b`, as a peer with an odd description would send it.
    auto offer = a.value("createOffer", 4);
    const std::string line = "a=fingerprint:";
    const auto at = offer.find(line);
    ASSERT_NE(at, std::string::npos) << offer;
    // A line of a hash no engine knows, before the real one: the native engine passes over it.
    offer.insert(at, line + "\xff\xfe 00\r\n");
    b.call("createAnswer", 4, {{"sdp", offer}});  // the description may or may not be taken
    // Asked whether or not the description was accepted: a reply with a value is required in
    // either case.
    const auto reply = b.call("connectionStatistics", 4);
    ASSERT_TRUE(reply.value) << reply.error.value_or("");
    const auto stats = json::parse(*reply.value);
    // JSON text has to be valid UTF-8. The byte 0xff cannot occur in it, so it must have become
    // U+FFFD, which is encoded as EF BF BD.
    EXPECT_TRUE(stats["remoteFingerprint"].get<std::string>().starts_with("\xef\xbf\xbd")) << *reply.value;
}

// The STUN setting reaches the ICE agent: a binding request arrives at the address the offer names.
TEST_P(TransportPageEngine, OfferAsksTheGivenStunServer) {
    GError* error = nullptr;
    GSocket* server = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &error);
    ASSERT_TRUE(server) << error->message;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system pick a free one; the port actually given is read back from the bound
    // socket below.
    GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
    ASSERT_TRUE(g_socket_bind(server, any, TRUE, nullptr));
    GSocketAddress* bound = g_socket_get_local_address(server, nullptr);
    const auto port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    // The socket is polled from the thread that also turns the main context, so a blocking receive
    // would stop the engine's events.
    g_socket_set_blocking(server, FALSE);

    Probe a(GetParam());
    std::optional<TransportPage::Reply> offer;
    // Made without waiting: the test looks for the request while the offer is still being
    // gathered.
    a.page->call("createOffer", 1, {{"stunURL", "stun:127.0.0.1:" + std::to_string(port)}}, std::nullopt,
                 [&](TransportPage::Reply r) { offer = std::move(r); });
    std::array<std::uint8_t, 1500> datagram{};
    gssize size = -1;
    ASSERT_TRUE(runUntil([&] {
        // Once a whole header is in, nothing more is read. The condition is asked again after it
        // held, and a repeated request would otherwise overwrite the datagram and its size.
        if (size < 20)
            size =
                g_socket_receive(server, reinterpret_cast<gchar*>(datagram.data()), datagram.size(), nullptr, nullptr);
        return size >= 20;
    }));
    // A STUN binding request: type 0x0001, then the length of what follows the 20-byte header.
    EXPECT_EQ(datagram[0], 0x00);
    EXPECT_EQ(datagram[1], 0x01);
    // The length field is big-endian and leaves out the header: in a 28-byte datagram bytes 2 and
    // 3 are 0x00 and 0x08.
    EXPECT_EQ(datagram[2] << 8 | datagram[3], size - 20);
    EXPECT_TRUE(runUntil([&] { return offer.has_value(); }));  // nobody answers; the offer still comes
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(loopback);
    g_object_unref(server);
}

// On loopback the server sees the host address itself, so the agent keeps only the host candidate;
// the point here is that gathering through a real server completes and the peers still connect.
TEST_P(TransportPagePair, ConnectsWithAStunServer) {
    // Needs an outside server, so without the variable the test is reported as skipped, not as
    // passed.
    const char* stun = std::getenv("VEXA_TEST_STUN_URL");
    if (!stun) GTEST_SKIP() << "needs the STUN server of scripts/test-env";
    connect(a, b, 3, {{"stunURL", stun}});
    EXPECT_EQ(json::parse(a.value("connectionStatistics", 3))["localCandidate"]["address"], "127.0.0.1");
}

// A DNS server that never answers: every lookup stays pending until it is cancelled.
struct SilentResolver {
    // GObject treats a pointer to the instance as a pointer to its parent type, so the parent has
    // to be the first member. The class structure below follows the same rule.
    GResolver parent;
};
struct SilentResolverClass {
    GResolverClass parent;
};
// Defines `silent_resolver_get_type` and refers to the class and instance initialisers further
// down by name, so those names must follow the prefix given here.
G_DEFINE_TYPE(SilentResolver, silent_resolver, G_TYPE_RESOLVER)

void pend(GResolver* resolver, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    // The task reports to the caller's callback and is what `finish` later reads the outcome from.
    GTask* task = g_task_new(resolver, cancellable, callback, data);
    if (!cancellable) return;  // never ends
    // The handler owns the task: it is unreferenced when the handler goes away, after the
    // cancellation has been reported through it. The plus turns the lambda into the plain function
    // pointer that G_CALLBACK needs.
    g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer pending) {
                              g_task_return_new_error(G_TASK(pending), G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
                          }),
                          task, g_object_unref);
}

// Shared by both kinds of lookup. The tasks made above end only with an error, so this yields a
// null list and fills in `error`.
GList* finish(GResolver*, GAsyncResult* result, GError** error) {
    return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Replaces the asynchronous lookups by name, with and without flags, so that both forms stay
// pending.
void silent_resolver_class_init(SilentResolverClass* c) {
    c->parent.lookup_by_name_async = [](GResolver* r, const gchar*, GCancellable* cancellable,
                                        GAsyncReadyCallback callback,
                                        gpointer data) { pend(r, cancellable, callback, data); };
    c->parent.lookup_by_name_finish = finish;
    c->parent.lookup_by_name_with_flags_async = [](GResolver* r, const gchar*, GResolverNameLookupFlags,
                                                   GCancellable* cancellable, GAsyncReadyCallback callback,
                                                   gpointer data) { pend(r, cancellable, callback, data); };
    c->parent.lookup_by_name_with_flags_finish = finish;
}

void silent_resolver_init(SilentResolver*) {}

// A LAN without internet or with a dead DNS: a STUN server whose name does not resolve, or whose address
// never answers, costs at most the gathering limit on either side, and the peers pair over host
// candidates.
TEST_P(TransportPagePair, ConnectsWhenTheStunServerIsUnreachable) {
    // Three ways for a STUN server to be of no use are tried in turn: a name that does not
    // resolve, a name whose lookup stays pending, and an address that takes requests without
    // answering.
    GError* error = nullptr;
    GSocket* silent = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &error);
    ASSERT_TRUE(silent) << error->message;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
    ASSERT_TRUE(g_socket_bind(silent, any, TRUE, nullptr));
    GSocketAddress* bound = g_socket_get_local_address(silent, nullptr);
    const auto port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_socket_set_blocking(silent, FALSE);
    // Reads and drops every binding request.
    GSource* drain = g_socket_create_source(silent, G_IO_IN, nullptr);
    g_source_set_callback(drain, G_SOURCE_FUNC(+[](GSocket* socket, GIOCondition, gpointer) -> gboolean {
                              gchar buffer[1500];
                              while (g_socket_receive(socket, buffer, sizeof buffer, nullptr, nullptr) > 0) {}
                              return G_SOURCE_CONTINUE;
                          }),
                          nullptr, nullptr);
    g_source_attach(drain, nullptr);

    // The gathering limit for both engines. The waits below allow 1.5 + 3 = 4.5 seconds, so a
    // description that ignored the limit for much longer fails the test.
    constexpr auto limit = 1500ms;
    auto configuration = Probe::loopback();
    configuration.gatheringLimit = limit;
    // Raised before each use, so the three connections carry 21, 22 and 23.
    std::int64_t token = 20;
    struct Case {
        std::string stun;
        bool deadDNS;
    };
    // This call returns a reference of its own, which keeps the working resolver alive while
    // another one is the default; it is given back at the end.
    GResolver* working = g_resolver_get_default();
    GResolver* deadDNS = G_RESOLVER(g_object_new(silent_resolver_get_type(), nullptr));
    // Names under ".invalid" are reserved and do not resolve. The second case has an
    // ordinary-looking name, and it is the resolver that stays silent.
    for (const auto& [stun, dead] :
         {Case{"stun:stun.vexa-lab.invalid:3478", false}, Case{"stun:stun.vexa-lab.example:3478", true},
          Case{"stun:127.0.0.1:" + std::to_string(port), false}}) {
        // The default resolver belongs to the whole process. It is chosen before the probes are
        // made and set back after the loop, so later tests look names up normally.
        g_resolver_set_default(dead ? deadDNS : working);
        Probe offerer(GetParam().offerer, configuration), answerer(GetParam().answerer, configuration);
        ++token;
        std::optional<TransportPage::Reply> offer, answer;
        offerer.page->call("createOffer", token, {{"stunURL", stun}}, std::nullopt,
                           [&](TransportPage::Reply r) { offer = std::move(r); });
        // Waits with a limit of its own instead of through `value`, whose 20 seconds would let a
        // much slower description pass.
        ASSERT_TRUE(runUntil([&] { return offer.has_value(); }, limit + 3s)) << stun;
        ASSERT_TRUE(offer->value) << stun << ": " << offer->error.value_or("");
        // The time limit must not cost the host candidates: the peers have nothing else to pair
        // over.
        EXPECT_NE(offer->value->find("a=candidate:"), std::string::npos) << stun << "\n" << *offer->value;
        // The answerer gets the same useless server, so its side of the gathering is limited and
        // checked as well.
        answerer.page->call("createAnswer", token, {{"sdp", *offer->value}, {"stunURL", stun}}, std::nullopt,
                            [&](TransportPage::Reply r) { answer = std::move(r); });
        ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, limit + 3s)) << stun;
        ASSERT_TRUE(answer->value) << stun << ": " << answer->error.value_or("");
        EXPECT_NE(answer->value->find("a=candidate:"), std::string::npos) << stun << "\n" << *answer->value;
        offerer.value("acceptAnswer", token, {{"sdp", *answer->value}});
        EXPECT_TRUE(offerer.waitFor("connected", 10s)) << stun;
        EXPECT_TRUE(answerer.waitFor("connected", 10s)) << stun;
    }
    g_resolver_set_default(working);
    g_object_unref(working);
    g_object_unref(deadDNS);
    // Destroying the source takes it out of the context; the reference from its creation is
    // dropped separately.
    g_source_destroy(drain);
    g_source_unref(drain);
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(loopback);
    g_object_unref(silent);
}

// The far side of `EndsWhenThePeerStopsAnswering`: this test binary started again with the engine in
// the environment, answering the offer read from stdin and then serving the connection until stopped.
TEST(TransportPagePeerProcess, AnswersAndServes) {
    // The variable is set by the test that starts this process. In a normal run of the suite it is
    // missing and the test is skipped.
    const char* engine = std::getenv("VEXA_TEST_PEER_ENGINE");
    if (!engine) GTEST_SKIP() << "runs only as the peer of another test";
    Probe peer(std::string_view(engine) == "gst" ? Engine::gst : Engine::native);
    std::string line;
    // The offer arrives as a JSON string: its line breaks are escaped, so a whole description fits
    // on one line of input.
    ASSERT_TRUE(std::getline(std::cin, line));
    const auto answer = peer.value("createAnswer", 1, {{"sdp", json::parse(line).get<std::string>()}});
    // The word in front lets the other process find this line among the test framework's own
    // output. std::endl flushes, which matters because the output is a pipe.
    std::cout << "answer " << json(answer).dump() << std::endl;
    // Keeps the connection served. The other test stops and then kills this process; 100 seconds
    // is the end if it does not.
    runUntil([] { return false; }, 100s);
}

// A peer that is gone (its host frozen, its link down) answers nothing any more: the connection fails
// once consent to send has expired, and says the established connection was interrupted.
TEST_P(TransportPageEngine, EndsWhenThePeerStopsAnswering) {
    // Names the running test binary, so the peer is started from the same build without knowing
    // its path.
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    std::vector<char*> argv{const_cast<char*>(self.c_str()),
                            const_cast<char*>("--gtest_filter=TransportPagePeerProcess.AnswersAndServes"), nullptr};
    // The call takes over the copied environment and returns the list to use from then on; that
    // one is freed after the start.
    gchar** environment = g_environ_setenv(g_get_environ(), "VEXA_TEST_PEER_ENGINE", engineName(GetParam()), TRUE);
    GPid child = 0;
    int input = -1, output = -1;
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would make the child's end unavailable to waitpid,
    // and the process number used for the signals could no longer be relied on.
    const bool spawned = g_spawn_async_with_pipes(nullptr, argv.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                                  nullptr, &child, &input, &output, nullptr, &error);
    g_strfreev(environment);
    ASSERT_TRUE(spawned) << error->message;

    Probe a(GetParam());
    const auto offer = a.value("createOffer", 1);
    const auto line = json(offer).dump() + "\n";
    // The newline ends the one line the peer waits for.
    ASSERT_EQ(write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The output is read while the main context is being turned, so a read must return at once
    // when nothing is there yet.
    g_unix_set_fd_nonblocking(output, TRUE, nullptr);
    std::string read, answer;
    ASSERT_TRUE(runUntil(
        [&] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(output, buffer, sizeof buffer)) > 0;) read.append(buffer, n);
            // The framework prints before the answer, so the marker is searched for, and parsing
            // waits until the line's end has arrived too. "answer " has 7 characters: with the
            // marker at 100 and the newline at 600, the JSON is the 493 characters from 107.
            const auto at = read.find("answer ");
            const auto end = at == std::string::npos ? at : read.find('\n', at);
            if (end == std::string::npos) return false;
            answer = json::parse(read.substr(at + 7, end - at - 7)).get<std::string>();
            return true;
        },
        20s))
        << read;
    a.value("acceptAnswer", 1, {{"sdp", answer}});
    ASSERT_TRUE(a.waitFor("connected"));

    // SIGSTOP freezes the process without ending it: its sockets stay open and no goodbye is sent,
    // which looks from here like a host that has fallen silent.
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    // The wait is longer than the usual 20 seconds because consent has to run out before the
    // connection is given up.
    EXPECT_TRUE(a.waitFor("failed", 45s));
    if (const auto* failed = a.find("failed")) {
        EXPECT_EQ(text(*failed, "value"), "transport.connection.failed");
        // The flag separates the loss of an established connection from one that never came about.
        EXPECT_EQ(std::get<bool>(failed->at("networkInterrupted")), true);
    }
    // "disconnected" stands for a peer that said goodbye, which this one did not.
    EXPECT_FALSE(a.find("disconnected"));
    // SIGKILL also ends a stopped process; waitpid then collects it, so no zombie is left.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    g_spawn_close_pid(child);
    close(input);
    close(output);
}

// DTLS is only as good as the check of the peer's certificate against the fingerprint its description
// carried: a description whose fingerprint is not the peer's certificate must never connect, whichever
// side holds the altered description (the DTLS client checks the server and the server the client).
TEST(NativeTransportPage, RefusesAPeerWhoseCertificateIsNotTheDescribedOne) {
    // Changes the first digit of the fingerprint: '0' becomes '1' and anything else becomes '0'.
    // The value is certain to differ yet remains well-formed, so it is the certificate check that
    // must fail, not the parsing.
    const auto altered = [](std::string sdp) {
        const std::string line = "a=fingerprint:sha-256 ";
        const auto at = sdp.find(line);
        EXPECT_NE(at, std::string::npos) << sdp;
        char& digit = sdp[at + line.size()];
        digit = digit == '0' ? '1' : '0';
        return sdp;
    };
    // First the offer is altered, which `b` reads; then the answer, which `a` reads.
    for (const bool alterOffer : {true, false}) {
        Probe a(Engine::native), b(Engine::native);
        auto offer = a.value("createOffer", 8);
        if (alterOffer) offer = altered(offer);
        auto answer = b.value("createAnswer", 8, {{"sdp", offer}});
        if (!alterOffer) answer = altered(answer);
        a.value("acceptAnswer", 8, {{"sdp", answer}});
        // The side that was given the altered text is the one to notice, so its "failed" is
        // awaited.
        Probe& checking = alterOffer ? b : a;
        ASSERT_TRUE(checking.waitFor("failed", 10s)) << (alterOffer ? "offer" : "answer");
        EXPECT_EQ(checking.values("failed"), std::vector<std::string>{"transport.connection.failed"});
        // A little more time for a late "connected", which neither side may report.
        runUntil([] { return false; }, 300ms);
        EXPECT_FALSE(a.find("connected"));
        EXPECT_FALSE(b.find("connected"));
    }
}

// A description the engine cannot serve is refused before anything is taken from it: an offer leaves
// the connection there was, an answer leaves the offer waiting for the right one.
TEST(NativeTransportPage, ARefusedDescriptionLeavesWhatWasThere) {
    Probe a(Engine::native), b(Engine::native);
    const auto offer = a.value("createOffer", 4);
    // The open parenthesis is part of the test: the refusal must come with a detail.
    const auto refused = [](const TransportPage::Reply& r) {
        return r.error.value_or("").starts_with("transport.sdp.invalid (");
    };
    // Removes one line, its line break included: with the line starting at 10 and its "\r\n" at
    // 50, 50 + 2 - 10 = 42 characters go. Text without such a line comes back unchanged.
    const auto without = [](std::string text, const std::string& prefix) {
        const auto at = text.find(prefix);
        return at == std::string::npos ? text : text.erase(at, text.find("\r\n", at) + 2 - at);
    };
    // Refused for want of a fingerprint; the good offer with the same token is then accepted, so
    // the refusal has used nothing up.
    EXPECT_TRUE(refused(b.call("createAnswer", 4, {{"sdp", without(offer, "a=fingerprint:")}})));
    const auto answer = b.value("createAnswer", 4, {{"sdp", offer}});
    std::string otherMid = answer;
    // "a=mid:application0" has 18 characters. The altered answer names a media section that the
    // offer did not contain.
    otherMid.replace(otherMid.find("a=mid:application0"), 18, "a=mid:0");
    for (const auto& wrong : {otherMid, without(answer, "a=ice-pwd:"), std::string("v=0\r\n")})
        EXPECT_TRUE(refused(a.call("acceptAnswer", 4, {{"sdp", wrong}}))) << wrong;
    // After three refused answers the offer is still open and takes the right one.
    a.value("acceptAnswer", 4, {{"sdp", answer}});
    ASSERT_TRUE(a.waitFor("terminalReady"));
    ASSERT_TRUE(b.waitFor("terminalReady"));
    // A bad offer for the connected side: refused, and the connection carries on.
    EXPECT_TRUE(refused(b.call("createAnswer", 5, {{"sdp", without(offer, "m=application")}})));
    EXPECT_EQ(a.value("sendTerminal", 4, {{"text", "still here"}}), "sent");
    ASSERT_TRUE(b.waitFor("terminal"));
    EXPECT_EQ(b.values("terminal"), std::vector<std::string>{"still here"});
    EXPECT_FALSE(a.find("disconnected") || b.find("disconnected"));
}

// On a direct route the engine hands out the bridge's scoped description, or its own when the bridge
// gives none; with a STUN server it asks the bridge to prepare, open and stop the router mapping.
TEST_P(TransportPageEngine, AsksTheBridgeForTheScopedDescriptionAndTheRouterMapping) {
    // First half: the bridge is asked for a scoped description, and the table says which
    // description the host ends up with for each reply.
    struct Case {
        const char* name;
        std::optional<std::string> scoped;  // the bridge's answer
        bool handedOutScoped;
    };
    // An empty text is a proper reply without an error, and it leads to the same result as a
    // refusal: the engine's own description is used.
    for (const auto& k : {Case{"scoped", "v=0\r\ns=scoped\r\n", true}, Case{"empty answer", "", false},
                          Case{"refused", std::nullopt, false}}) {
        Probe a(GetParam());
        a.answer = [&](const Probe::Question&) {
            return k.scoped ? TransportPage::Reply::ofValue(*k.scoped)
                            : TransportPage::Reply::ofError("transport.connection.changed");
        };
        // Naming the hotspot's peer is what puts this offer on the direct route.
        const auto offer = a.value("createOffer", 4, {{"hotspotPeer", "172.20.10.1"}});
        // Exactly one question: the mapping is not asked about when no STUN server is given.
        ASSERT_EQ(a.questions.size(), 1u) << k.name;
        EXPECT_EQ(a.questions[0].handler, "scopedICE");
        EXPECT_EQ(std::get<std::int64_t>(a.questions[0].body.at("token")), 4);
        EXPECT_EQ(std::get<bool>(a.questions[0].body.at("complete")), true);
        // The description shown to the bridge is kept, because it is what the call must return
        // when the bridge offers nothing better.
        const auto gathered = text(a.questions[0].body, "sdp");
        EXPECT_NE(gathered.find("a=candidate:"), std::string::npos) << k.name;
        EXPECT_EQ(offer, k.handedOutScoped ? *k.scoped : gathered) << k.name;
    }

    // Second half: a bound socket that nobody reads stands in for the STUN server, so the
    // server-side address has to come from the bridge.
    GError* error = nullptr;
    GSocket* silent = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &error);
    ASSERT_TRUE(silent) << error->message;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
    ASSERT_TRUE(g_socket_bind(silent, any, TRUE, nullptr));
    GSocketAddress* bound = g_socket_get_local_address(silent, nullptr);
    const auto port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    auto configuration = Probe::loopback();
    // The server will not answer, so a short limit keeps the offer from waiting long for it.
    configuration.gatheringLimit = 300ms;
    Probe m(GetParam(), configuration);
    m.answer = [](const Probe::Question& q) {
        // Only "prepare" is answered with a plan, of two endpoints; the other questions get
        // "false".
        if (text(q.body, "op") == "prepare")
            return TransportPage::Reply::ofValue(
                R"({"endpoints":["198.51.100.7:40000","198.51.100.7:40001"],"differentPorts":false})");
        return TransportPage::Reply::ofValue("false");
    };
    const auto mappedOffer = m.value("createOffer", 5, {{"stunURL", "stun:127.0.0.1:" + std::to_string(port)}});
    // The "open" question may follow the offer, so both it and "prepare" are awaited before
    // closing.
    ASSERT_TRUE(runUntil([&] { return m.questions.size() >= 2; }, 5s));
    // The planned endpoints appear in the offer as server-reflexive candidates. The spaces around
    // each text keep it from matching part of a longer address or port.
    for (const auto* endpoint : {" 198.51.100.7 40000 typ srflx raddr ", " 198.51.100.7 40001 typ srflx raddr "})
        EXPECT_NE(mappedOffer.find(endpoint), std::string::npos) << "the offer carries the planned endpoints";
    m.value("close", 6);
    std::vector<std::string> ops;
    for (const auto& q : m.questions) {
        EXPECT_EQ(q.handler, "gatewayMapping");
        ops.push_back(text(q.body, "op"));
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"prepare", "open", "stop"}));
    EXPECT_NE(text(m.questions[0].body, "sdp").find("a=candidate:"), std::string::npos);
    // The count is the number of endpoints in the plan.
    EXPECT_EQ(std::get<std::int64_t>(m.questions[1].body.at("count")), 2);
    // "stop" names the token given to `close`, 6, and not the connection's own, 5.
    EXPECT_EQ(std::get<std::int64_t>(m.questions[2].body.at("token")), 6);
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(loopback);
    g_object_unref(silent);
}

TEST_P(TransportPageEngine, ToldTheBridgeWhenICEConnectsThroughAStunServer) {
    const char* stun = std::getenv("VEXA_TEST_STUN_URL");
    if (!stun) GTEST_SKIP() << "needs the STUN server of scripts/test-env";
    Probe a(GetParam()), b(GetParam());
    // "false" is no JSON object, so it plans no mapping; the bridge must hear of the ICE
    // connection all the same.
    a.answer = [](const Probe::Question&) { return TransportPage::Reply::ofValue("false"); };
    connect(a, b, 3, {{"stunURL", stun}});
    ASSERT_TRUE(runUntil(
        [&] {
            return std::any_of(a.questions.begin(), a.questions.end(),
                               [](const auto& q) { return text(q.body, "op") == "iceConnected"; });
        },
        5s));
    // Only the side with a STUN server has a mapping to ask about.
    EXPECT_TRUE(b.questions.empty()) << "the answerer was given no STUN server";
}

}  // namespace
}  // namespace vexa::transport

namespace vexa::transport {
namespace {

using namespace platform::webrtc;

// Builds a packet of the given size: the four characters "VHV1", one byte for the key-frame mark,
// and the fill character for the rest. `size` must be at least 5. Different fills let a test tell
// one packet from another.
std::string videoPacket(std::size_t size, bool key, char fill) {
    std::string p(size, fill);
    p.replace(0, 4, "VHV1");
    p[4] = key ? 1 : 0;
    return p;
}

// Screen video on every engine pairing.
class ScreenVideo : public TransportPagePair {};

// A derived fixture is a suite of its own, so it needs its own list of engine pairs; the one of
// the base class does not extend to it.
INSTANTIATE_TEST_SUITE_P(Engines, ScreenVideo,
                         ::testing::Values(Engines{Engine::gst, Engine::gst}, Engines{Engine::native, Engine::native},
                                           Engines{Engine::native, Engine::gst}, Engines{Engine::gst, Engine::native}),
                         pairName);

TEST_P(ScreenVideo, PacketsCrossWholeAndCongestionWaitsForAKeyFrame) {
    connect(a, b, 7);
    // The video channel may not be open at first, so the call is repeated until it is taken. The
    // latch keeps a further packet from being sent after that, and the peer must count exactly
    // one.
    bool sent = false;  // runUntil asks once more after the last turn
    ASSERT_TRUE(runUntil([&] {
        return sent = sent || !a.call("sendGuestVideoPacket", 7, {{"packet", "VHV1x"}, {"keyFrame", "0"}}).error;
    }));
    ASSERT_TRUE(runUntil([&] { return b.values("guestVideoPacket").size() == 1; }));

    const auto big = videoPacket(300'000, true, '\x07');
    EXPECT_EQ(a.value("sendGuestVideoPacket", 7, {{"packet", big}, {"keyFrame", "1"}}), "delivered");
    ASSERT_TRUE(runUntil([&] { return b.values("guestVideoPacket").size() == 2; }));
    // Compared inside EXPECT_TRUE, so a failure does not print 300,000 bytes.
    EXPECT_TRUE(b.values("guestVideoPacket").back() == big) << "the packet arrives whole and unchanged";
    const auto& last = b.events.back();
    EXPECT_EQ(std::get<bool>(last.at("videoKeyFrame")), true);

    // Calls made back to back, faster than the association drains.
    std::vector<std::optional<TransportPage::Reply>> replies(12);
    for (std::size_t n = 0; n < replies.size(); ++n) {
        const bool key = n == replies.size() - 1;
        // Called on the page without waiting, so the 12 packets, 24,000,000 bytes in all, are
        // handed over before the context turns again. The last one alone is a key frame.
        a.page->call("sendGuestVideoPacket", 7,
                     {{"packet", videoPacket(2'000'000, key, char('a' + n))}, {"keyFrame", key ? "1" : "0"}},
                     std::nullopt, [&replies, n](TransportPage::Reply r) { replies[n] = std::move(r); });
    }
    ASSERT_TRUE(
        runUntil([&] { return std::all_of(replies.begin(), replies.end(), [](auto& r) { return r.has_value(); }); }));
    std::vector<std::string> answers;
    for (auto& r : replies) answers.push_back(r->value.value_or("error"));
    // The first packet finds an empty channel. At some point one is "congested", and the ordinary
    // pictures after it are answered "waitingForKeyframe", since the dropped one leaves a gap. The
    // last is left out of that check: it is a key frame.
    EXPECT_EQ(answers[0], "delivered");
    const auto congested = std::find(answers.begin(), answers.end(), "congested");
    ASSERT_NE(congested, answers.end());
    for (auto it = congested + 1; it != answers.end() - 1; ++it) EXPECT_EQ(*it, "waitingForKeyframe");

    // Once drained, a key frame goes out and the pictures after it again.
    bool keySent = false;
    // Retried until a key frame is taken. The latch matters, because another key frame would
    // follow if the condition ran again.
    ASSERT_TRUE(runUntil([&] {
        return keySent =
                   keySent || a.value("sendGuestVideoPacket", 7,
                                      {{"packet", videoPacket(1000, true, 'k')}, {"keyFrame", "1"}}) == "delivered";
    }));
    // The key frame taken, the channel may still hold the tail of the flood on a slow machine: a picture
    // sent before it drains is rightly "congested".
    ASSERT_TRUE(runUntil([&] {
        const auto packets = b.values("guestVideoPacket");
        return !packets.empty() && packets.back() == videoPacket(1000, true, 'k');
    }));
    // An ordinary picture goes through again, which shows that the wait for a key frame is over.
    EXPECT_EQ(a.value("sendGuestVideoPacket", 7, {{"packet", videoPacket(1000, false, 'd')}, {"keyFrame", "0"}}),
              "delivered");
    ASSERT_TRUE(runUntil([&] {
        const auto packets = b.values("guestVideoPacket");
        return !packets.empty() && packets.back() == videoPacket(1000, false, 'd');
    }));
    EXPECT_FALSE(a.call("sendGuestVideoPacket", 7, {{"packet", ""}}).value);
}

TEST_P(ScreenVideo, RequestsReachThePeerAsEvents) {
    connect(a, b, 3);
    // Each row gives a call, its options, the event it raises at the peer and the text that event
    // carries; an empty text stands for an event that has no value to tell.
    const struct {
        const char* method;
        TransportPage::Options options;
        const char* event;
        const char* value;
    } cases[] = {
        {"requestGuestVideoKeyframe", {}, "guestVideoKeyframeRequested", ""},
        {"setGuestVideoViewerPaused", {{"paused", "1"}}, "guestVideoViewerPaused", "1"},
        {"resetGuestVideo", {}, "guestVideoReset", ""},
        {"setGuestVideoCodec", {{"codec", "hevc"}}, "guestVideoCodecRequested", "hevc"},
        {"requestVideoQuality", {{"quality", "medium:15"}}, "guestVideoQualityRequested", "medium:15"},
        {"requestVideoViewport", {{"viewport", "1000x700"}}, "guestVideoViewportRequested", "1000x700"},
    };
    for (const auto& c : cases) {
        a.value(c.method, 3, c.options);
        ASSERT_TRUE(b.waitFor(c.event)) << c.method;
        EXPECT_EQ(b.values(c.event).back(), c.value) << c.method;
    }
    // An unknown codec and a word where a "1" or "0" is due are refused, not passed on.
    EXPECT_TRUE(a.call("setGuestVideoCodec", 3, {{"codec", "vp9"}}).error);
    EXPECT_TRUE(a.call("setGuestVideoViewerPaused", 3, {{"paused", "yes"}}).error);
}

TEST_P(ScreenVideo, TheRegisteredScreenScopesCallsAndNamesItsPackets) {
    Probe& viewer = a;
    Probe& host = b;
    connect(viewer, host, 5);
    // The identifier is in lower case and the grant in upper case on purpose: the test checks
    // which form comes back.
    const std::string id = "0f8e4a52-3c1d-4b7e-9a6f-2d5c8b1e7a90", grant = "5B2C9D14-7E3A-4F60-8C1B-9A0D2E4F6B37";
    std::string upper = id;
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    const auto key = videoPacket(100, true, 'k');
    // Before a screen is registered, a call with a scope is refused, however well-formed its
    // identifier.
    EXPECT_EQ(host.call("sendGuestVideoPacket", 5, {{"packet", key}, {"keyFrame", "1"}}, id).error,
              "transport.screen.scope.invalid");

    // One fault in each row: the identifier, the grant, the quality and the codec, with the rest
    // valid.
    for (const auto& bad :
         std::vector<TransportPage::Options>{{{"id", "screen"}, {"grant", grant}, {"quality", "high"}},
                                             {{"id", id}, {"grant", ""}, {"quality", "high"}},
                                             {{"id", id}, {"grant", grant}, {"quality", ""}},
                                             {{"id", id}, {"grant", grant}, {"quality", "high"}, {"codec", "vp9"}}})
        EXPECT_TRUE(viewer.call("openRegisteredScreen", 5, bad).error);
    // Retried until the channel it needs is open, and latched so that the screen is not opened
    // twice.
    bool opened = false;
    ASSERT_TRUE(runUntil([&] {
        return opened =
                   opened || !viewer
                                  .call("openRegisteredScreen", 5,
                                        {{"id", id}, {"grant", grant}, {"quality", "medium:15"}, {"codec", "h264"}})
                                  .error;
    }));
    ASSERT_TRUE(host.waitFor("registeredScreenRequested"));
    // The request arrives as one text, identifier/grant/quality, with the identifier in upper
    // case.
    EXPECT_EQ(host.values("registeredScreenRequested").back(), upper + "/" + grant + "/medium:15");
    // The codec is not part of that text; it is announced by an event of its own.
    ASSERT_TRUE(host.waitFor("guestVideoCodecRequested"));
    EXPECT_EQ(viewer.call("requestGuestVideoKeyframe", 5, {}, id).error, std::nullopt);

    host.value("acceptRegisteredScreen", 5, {{"id", id}, {"grant", grant}, {"quality", "high"}});
    // The video channel may open a little after the control channel.
    std::optional<std::string> delivery;
    ASSERT_TRUE(runUntil([&] {
        // The host accepted the identifier in lower case and sends here with the upper-case form:
        // a scope matches in either.
        if (!delivery)
            delivery = host.call("sendGuestVideoPacket", 5, {{"packet", key}, {"keyFrame", "1"}}, upper).value;
        return delivery.has_value();
    }));
    EXPECT_EQ(delivery, "delivered");
    // The grant is also a well-formed identifier, but not the screen's, and must not pass for it.
    EXPECT_EQ(host.call("resetGuestVideo", 5, {}, grant).error, "transport.screen.scope.invalid");
    ASSERT_TRUE(viewer.waitFor("guestVideoPacket"));
    // The host named the screen in its call; the viewer learns it from the packet's event.
    EXPECT_EQ(text(*viewer.find("guestVideoPacket"), "screenID"), upper);

    // An empty grant is valid and reaches the viewer as an empty value, while a word that is no
    // identifier is refused.
    host.value("setRegisteredScreenGrant", 5, {{"grant", ""}});
    ASSERT_TRUE(viewer.waitFor("registeredScreenGrant"));
    EXPECT_EQ(viewer.values("registeredScreenGrant").back(), "");
    EXPECT_TRUE(host.call("setRegisteredScreenGrant", 5, {{"grant", "later"}}).error);

    viewer.value("closeRegisteredScreen", 5, {{"id", id}});
    ASSERT_TRUE(host.waitFor("registeredScreenClosed"));
    EXPECT_EQ(host.values("registeredScreenClosed").back(), upper);
    // Once closed, the screen is no longer a valid scope on either side.
    EXPECT_EQ(host.call("sendGuestVideoPacket", 5, {{"packet", key}, {"keyFrame", "1"}}, id).error,
              "transport.screen.scope.invalid");
    EXPECT_EQ(viewer.call("requestGuestVideoKeyframe", 5, {}, id).error, "transport.screen.scope.invalid");
}

}  // namespace
}  // namespace vexa::transport

namespace vexa::transport {
namespace {

using namespace platform::webrtc;

// -1 stands for a missing key or a value of another type. The tests expect positive numbers, so it
// cannot be mistaken for one.
std::int64_t integer(const PageBody& body, const char* key) {
    auto it = body.find(key);
    const auto* n = it == body.end() ? nullptr : std::get_if<std::int64_t>(&it->second);
    return n ? *n : -1;
}

// A missing key reads as false, so a false result does not show that the key was there.
bool flag(const PageBody& body, const char* key) {
    auto it = body.find(key);
    const auto* b = it == body.end() ? nullptr : std::get_if<bool>(&it->second);
    return b && *b;
}

// Audio, microphone, cursor, clipboard, control and input on every engine pairing.
class ScreenMedia : public TransportPagePair {
protected:
    // The unordered and the guest channel open a little after the control channel.
    void connectWithMedia(std::int64_t token) {
        // Waits for each channel by using it: the cursor position must arrive at `b`, and the
        // guest channel must take a call from both sides. This leaves cursor and availability
        // events in both lists, which is why later checks start from a noted index.
        connect(a, b, token);
        // The cursor's channel never retransmits: a position lost on a loaded machine is sent again.
        auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        ASSERT_TRUE(runUntil([&] {
            if (b.find("guestCursorPosition")) return true;
            if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(200) &&
                a.call("sendGuestCursorPosition", token, {{"position", "hidden"}}).value == "accepted")
                last = std::chrono::steady_clock::now();
            return false;
        }, 20s));
        ASSERT_TRUE(runUntil([&] {
            return !a.call("setGuestScreenAvailable", token, {{"available", "1"}}).error &&
                   !b.call("setGuestScreenAvailable", token, {{"available", "1"}}).error;
        }));
    }
    // Returns the first such event at or after index `before`. The reference leads into the event
    // list, so it has to be read before the context is turned again. After a time-out it is an
    // empty body, from which the readers above yield their defaults.
    const PageBody& waitForNew(Probe& p, const std::string& event, std::size_t before) {
        EXPECT_TRUE(runUntil([&] { return p.find(event, before) != nullptr; })) << event;
        static const PageBody none;
        const auto* found = p.find(event, before);
        return found ? *found : none;
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, ScreenMedia,
                         ::testing::Values(Engines{Engine::gst, Engine::gst}, Engines{Engine::native, Engine::native},
                                           Engines{Engine::native, Engine::gst}, Engines{Engine::gst, Engine::native}),
                         pairName);

// Base64 of `bytes` equal bytes. The sizes in the tests count the raw bytes: audio(1276) is a text
// of 1704 characters.
const std::string audio(std::size_t bytes) {
    const std::vector<std::uint8_t> raw(bytes, 0x5a);
    return base64Encode(raw.data(), raw.size());
}

TEST_P(ScreenMedia, AudioAndMicrophoneCrossWithTheirRevisionsAndSequences) {
    connectWithMedia(3);
    Probe& viewer = a;
    Probe& host = b;
    // Noted before the call, so the event it raises is certain to lie at or behind this index.
    auto before = host.events.size();
    viewer.value("requestScreenAudio", 3, {{"enabled", "1"}, {"revision", "4"}});
    const auto& requested = waitForNew(host, "guestScreenAudioRequested", before);
    EXPECT_EQ(text(requested, "value"), "1");
    EXPECT_EQ(integer(requested, "audioRevision"), 4);

    // The viewer plays by the sum of the advances, counted afresh for each request.
    before = viewer.events.size();
    // Under revision 4 the advances 1 and 2 add up to the sequences 1 and 3; revision 5 starts
    // again, so its advance of 1 gives 1.
    for (const auto& [advance, revision] :
         std::vector<std::pair<const char*, const char*>>{{"1", "4"}, {"2", "4"}, {"1", "5"}})
        EXPECT_EQ(host.value("sendScreenAudioPacket", 3,
                             {{"packet", audio(1276)}, {"advance", advance}, {"revision", revision}}),
                  "sent");
    // Counts only events behind `before`, and waits for exactly three.
    ASSERT_TRUE(runUntil([&] {
        std::size_t n = 0;
        for (std::size_t i = before; i < viewer.events.size(); ++i)
            n += text(viewer.events[i], "event") == "guestScreenAudioPacket";
        return n == 3;
    }));
    std::vector<std::pair<std::int64_t, std::int64_t>> received;
    for (std::size_t i = before; i < viewer.events.size(); ++i)
        if (text(viewer.events[i], "event") == "guestScreenAudioPacket") {
            received.emplace_back(integer(viewer.events[i], "audioRevision"),
                                  integer(viewer.events[i], "audioSequence"));
            EXPECT_EQ(text(viewer.events[i], "value"), audio(1276));
        }
    std::sort(received.begin(), received.end());  // the channel keeps no order
    EXPECT_EQ(received, (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 1}, {4, 3}, {5, 1}}));

    before = viewer.events.size();
    host.value("reportScreenAudioUnavailable", 3, {{"revision", "5"}});
    EXPECT_EQ(text(waitForNew(viewer, "guestScreenAudioUnavailable", before), "value"), "5");

    // The microphone: request, acceptance or refusal with its word, packets with their sequence.
    before = host.events.size();
    viewer.value("requestScreenMicrophone", 3, {{"enabled", "1"}, {"revision", "2"}});
    const auto& micRequest = waitForNew(host, "guestScreenMicrophoneRequest", before);
    EXPECT_EQ(text(micRequest, "value"), "1");
    EXPECT_EQ(integer(micRequest, "microphoneRevision"), 2);
    // No screen is registered on this connection, so no name comes with the request.
    EXPECT_EQ(text(micRequest, "screenID"), "");
    before = viewer.events.size();
    host.value("acceptScreenMicrophone", 3, {{"allowed", "1"}, {"revision", "2"}});
    EXPECT_EQ(integer(waitForNew(viewer, "guestScreenMicrophoneAccepted", before), "microphoneRevision"), 2);
    before = host.events.size();
    // 4294967295 is the largest unsigned 32-bit number; it must come out as that and not as a
    // negative one.
    EXPECT_EQ(viewer.value("sendScreenMicrophonePacket", 3,
                           {{"packet", audio(640)}, {"revision", "2"}, {"sequence", "4294967295"}}),
              "sent");
    const auto& packet = waitForNew(host, "guestScreenMicrophonePacket", before);
    EXPECT_EQ(text(packet, "value"), audio(640));
    EXPECT_EQ(integer(packet, "microphoneRevision"), 2);
    EXPECT_EQ(integer(packet, "microphoneSequence"), 4294967295);
    // A known reason is passed on; "sleepy" is not one, and the viewer hears of the refusal with
    // an empty reason.
    for (const auto& [reason, kept] :
         std::vector<std::pair<const char*, const char*>>{{"busy", "busy"}, {"sleepy", ""}}) {
        before = viewer.events.size();
        host.value("acceptScreenMicrophone", 3, {{"allowed", "0"}, {"revision", "2"}, {"reason", reason}});
        EXPECT_EQ(text(waitForNew(viewer, "guestScreenMicrophoneUnavailable", before), "value"), kept) << reason;
    }

    // Packets out of bounds are refused before anything leaves.
    const struct {
        const char* method;
        TransportPage::Options options;
    } refused[] = {
        {"sendScreenAudioPacket", {{"packet", audio(1277)}, {"advance", "1"}, {"revision", "4"}}},
        {"sendScreenAudioPacket", {{"packet", ""}, {"advance", "1"}, {"revision", "4"}}},
        {"sendScreenAudioPacket", {{"packet", "not base64!"}, {"advance", "1"}, {"revision", "4"}}},
        {"sendScreenMicrophonePacket", {{"packet", audio(639)}, {"revision", "2"}}},
        {"sendScreenMicrophonePacket", {{"packet", audio(641)}, {"revision", "2"}}},
    };
    for (const auto& r : refused)
        EXPECT_EQ(host.call(r.method, 3, r.options).error, "transport.screen.data.size") << r.method;
    // The packet is fine here, but the advance is 2^32, one more than 32 bits hold.
    EXPECT_TRUE(
        host.call("sendScreenAudioPacket", 3, {{"packet", audio(10)}, {"advance", "4294967296"}, {"revision", "4"}})
            .error);
    EXPECT_TRUE(viewer.call("requestScreenAudio", 3, {{"enabled", "yes"}, {"revision", "5"}}).error);
    EXPECT_TRUE(viewer.call("requestScreenMicrophone", 3, {{"enabled", "1"}, {"revision", "0"}}).error);
}

// The bytes behind `audio`, for calls that take them unencoded.
std::vector<std::uint8_t> raw(std::size_t bytes, std::uint8_t fill = 0x5a) {
    return std::vector<std::uint8_t>(bytes, fill);
}

// What carries bytes goes through `send` with the named call's checks, answers and peer messages.
TEST_P(ScreenMedia, BytesSentAsTheyAreReachThePeerAsTheNamedCallsDo) {
    connectWithMedia(3);
    Probe& viewer = a;
    Probe& host = b;

    // Audio: base64 on the wire as before, and one sequence count shared with the named call.
    auto before = viewer.events.size();
    // The named call advances by 2 and the typed one by 5 under the same revision, so the
    // sequences must be 2 and 2 + 5 = 7. Two separate counts would give 2 and 5.
    EXPECT_EQ(host.value("sendScreenAudioPacket", 3, {{"packet", audio(1276)}, {"advance", "2"}, {"revision", "6"}}),
              "sent");
    EXPECT_EQ(host.send(AudioPacket{raw(1276), 5, 6}, 3).value, "sent");
    ASSERT_TRUE(runUntil([&] {
        std::size_t n = 0;
        for (std::size_t i = before; i < viewer.events.size(); ++i)
            n += text(viewer.events[i], "event") == "guestScreenAudioPacket";
        return n == 2;
    }));
    std::vector<std::int64_t> sequences;
    for (std::size_t i = before; i < viewer.events.size(); ++i)
        if (text(viewer.events[i], "event") == "guestScreenAudioPacket") {
            // Both ways of sending must look the same at the viewer, down to the encoded text.
            EXPECT_EQ(text(viewer.events[i], "value"), audio(1276));
            EXPECT_EQ(integer(viewer.events[i], "audioRevision"), 6);
            sequences.push_back(integer(viewer.events[i], "audioSequence"));
        }
    // Sorted because the two packets may arrive in either order.
    std::sort(sequences.begin(), sequences.end());
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{2, 7}));

    // The microphone, with and without a sequence.
    for (const auto& sequence : std::vector<std::optional<std::uint32_t>>{4294967295u, std::nullopt}) {
        before = host.events.size();
        EXPECT_EQ(viewer.send(MicrophonePacket{raw(640, 7), 2, sequence}, 3).value, "sent");
        const auto& packet = waitForNew(host, "guestScreenMicrophonePacket", before);
        EXPECT_EQ(text(packet, "value"), base64Encode(raw(640, 7)));
        EXPECT_EQ(integer(packet, "microphoneRevision"), 2);
        // Without a sequence the key has to be absent, not present with some default.
        EXPECT_EQ(packet.contains("microphoneSequence"), sequence.has_value());
        if (sequence) {
            EXPECT_EQ(integer(packet, "microphoneSequence"), *sequence);
        }
    }

    // Video: the packet arrives whole, with its key-frame mark.
    const auto picture = videoPacket(200'000, true, '\x03');
    const VideoPacket video{std::vector<std::uint8_t>(picture.begin(), picture.end()), true};
    // Latched like the other first sends on a channel: repeated until delivered, then left alone.
    bool delivered = false;
    ASSERT_TRUE(runUntil([&] { return delivered = delivered || host.send(video, 3).value == "delivered"; }));
    ASSERT_TRUE(runUntil([&] { return !viewer.values("guestVideoPacket").empty(); }));
    EXPECT_TRUE(viewer.values("guestVideoPacket").back() == picture);

    // A file batch goes whole or not at all.
    EXPECT_EQ(host.send(FileBatch{{"early"}}, 3).error, "transport.channel.unavailable (file)");
    host.value("enableFiles", 3);
    viewer.value("enableFiles", 3);
    ASSERT_TRUE(host.waitFor("fileReady"));
    ASSERT_TRUE(viewer.waitFor("fileReady"));
    // The empty second text has the whole batch refused. "kept" must not arrive either, which the
    // exact list of frames below confirms.
    EXPECT_EQ(host.send(FileBatch{{"kept", ""}}, 3).error, "transport.message.empty");
    EXPECT_EQ(host.send(FileBatch{{"one", "two"}}, 3).value, "sent");
    ASSERT_TRUE(runUntil([&] { return viewer.values("fileFrame").size() == 2; }));
    EXPECT_EQ(viewer.values("fileFrame"), (std::vector<std::string>{"one", "two"}));

    // Refused before anything leaves, as the named calls are.
    const struct {
        Payload payload;
        std::int64_t token;
        std::optional<std::string> scope;
        const char* error;
    } refused[] = {
        {AudioPacket{raw(1277), 1, 6}, 3, std::nullopt, "transport.screen.data.size"},
        {AudioPacket{{}, 1, 6}, 3, std::nullopt, "transport.screen.data.size"},
        {AudioPacket{raw(10), 1, -1}, 3, std::nullopt, "transport.options.invalid (revision)"},
        {MicrophonePacket{raw(639), 2, std::nullopt}, 3, std::nullopt, "transport.screen.data.size"},
        {MicrophonePacket{raw(640), 0, std::nullopt}, 3, std::nullopt, "transport.options.invalid (revision)"},
        {VideoPacket{{}, false}, 3, std::nullopt, "transport.options.invalid (packet)"},
        {FileBatch{{"late"}}, 2, std::nullopt, "transport.connection.changed"},
        {FileBatch{{"elsewhere"}}, 3, "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "transport.screen.scope.invalid"},
    };
    for (const auto& r : refused) EXPECT_EQ(host.send(r.payload, r.token, r.scope).error, r.error) << r.error;
    EXPECT_EQ(viewer.values("fileFrame").size(), 2u) << "nothing of a refused batch left";
}

TEST_P(ScreenMedia, CursorDisplayClipboardControlAndInputReachThePeer) {
    connectWithMedia(4);
    Probe& viewer = a;
    Probe& host = b;
    // Control is possible while the guest channel is open.
    for (auto* p : {&viewer, &host}) {
        // Each side hears once that control is possible; comparing the whole list rules out a
        // second report or a "0" in between.
        ASSERT_TRUE(p->waitFor("guestControlAvailable"));
        EXPECT_EQ(p->values("guestControlAvailable"), std::vector<std::string>{"1"});
    }
    const std::string grant = "5B2C9D14-7E3A-4F60-8C1B-9A0D2E4F6B37";
    // The same grant in lower case, for checking that it is read in either form and reported in
    // upper case.
    std::string lower = grant;
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));

    auto before = viewer.events.size();
    // 65535 is the highest coordinate accepted here; 65536 heads the list of refused positions
    // below.
    EXPECT_EQ(host.value("sendGuestCursorPosition", 4, {{"position", "65535,0"}}), "accepted");
    // A "hidden" sent again while the channels opened may still come ahead of it.
    EXPECT_TRUE(runUntil([&] {
        const auto positions = viewer.values("guestCursorPosition");
        return std::find(positions.begin(), positions.end(), "65535,0") != positions.end();
    }));
    // Out of range, too many parts, a missing part, nothing, and no numbers: all are refused with
    // the option's name in the detail.
    for (const auto* bad : {"65536,0", "1,2,3", ",5", "", "x,y"})
        EXPECT_EQ(host.call("sendGuestCursorPosition", 4, {{"position", bad}}).error,
                  "transport.options.invalid (position)")
            << bad;

    // Two calls of the same shape: "0" reaches the viewer as the event's value, and anything but a
    // plain yes or no is refused.
    for (const auto& [method, option, event] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"setGuestDisplayAsleep", "asleep", "guestDisplayAsleep"},
             {"setGuestScreenAvailable", "available", "guestScreenAvailable"}}) {
        before = viewer.events.size();
        host.value(method, 4, {{option, "0"}});
        EXPECT_EQ(text(waitForNew(viewer, event, before), "value"), "0") << method;
        EXPECT_TRUE(host.call(method, 4, {{option, "maybe"}}).error) << method;
    }

    before = viewer.events.size();
    EXPECT_EQ(host.value("confirmManualGuestPeer", 4), "");
    // This event is a bare signal, so the key must be missing, not merely empty.
    EXPECT_FALSE(waitForNew(viewer, "guestManualPeerConfirmed", before).contains("value"));

    // The control grant, with what it allows; withdrawn, it allows nothing.
    before = viewer.events.size();
    host.value("setGuestControlGrant", 4, {{"grant", lower}, {"directTrackpad", "1"}, {"clipboard", "1"}});
    const auto& granted = waitForNew(viewer, "guestControlGrant", before);
    // Granted in lower case and heard in upper case.
    EXPECT_EQ(text(granted, "value"), grant);
    EXPECT_TRUE(flag(granted, "clipboard"));
    // "definitionInput" comes with a grant although the call did not mention it;
    // "threeFingerTrackpad" was not asked for and stays off.
    EXPECT_TRUE(flag(granted, "definitionInput"));
    EXPECT_TRUE(flag(granted, "directTrackpad"));
    EXPECT_FALSE(flag(granted, "threeFingerTrackpad"));
    before = viewer.events.size();
    // The same permissions are asked for again, but with an empty grant: the viewer must find them
    // all switched off.
    host.value("setGuestControlGrant", 4, {{"grant", ""}, {"directTrackpad", "1"}, {"clipboard", "1"}});
    const auto& withdrawn = waitForNew(viewer, "guestControlGrant", before);
    EXPECT_EQ(text(withdrawn, "value"), "");
    EXPECT_FALSE(flag(withdrawn, "clipboard") || flag(withdrawn, "definitionInput") ||
                 flag(withdrawn, "directTrackpad"));
    EXPECT_TRUE(host.call("setGuestControlGrant", 4, {{"grant", "later"}}).error);

    // The clipboard channel in either direction, named by grant and revision.
    for (auto [from, to] : {std::pair{&viewer, &host}, std::pair{&host, &viewer}}) {
        before = to->events.size();
        // Open, frame and close follow each other without waiting for the peer to report the
        // opening.
        from->value("openClipboard", 4, {{"grant", grant}, {"revision", "7"}});
        EXPECT_EQ(
            from->value("sendClipboardFrame", 4, {{"grant", grant}, {"revision", "7"}, {"frame", "{\"text\":\"hi\"}"}}),
            "sent");
        from->value("closeClipboard", 4, {{"grant", grant}, {"revision", "7"}});
        // Waits for the close, which comes last. The opening and the frame must by then be in the
        // list too.
        const auto& closed = waitForNew(*to, "guestClipboardClosed", before);
        EXPECT_EQ(text(closed, "clipboardGrant"), grant);
        EXPECT_EQ(integer(closed, "clipboardRevision"), 7);
        EXPECT_EQ(text(closed, "screenID"), "");
        ASSERT_TRUE(to->find("guestClipboardOpened", before));
        const auto& frame = waitForNew(*to, "guestClipboardFrame", before);
        EXPECT_EQ(text(frame, "value"), "{\"text\":\"hi\"}");
        EXPECT_EQ(text(frame, "clipboardGrant"), grant);
    }
    EXPECT_TRUE(viewer.call("openClipboard", 4, {{"grant", "none"}, {"revision", "1"}}).error);
    EXPECT_TRUE(viewer.call("sendClipboardFrame", 4, {{"grant", grant}, {"revision", "0"}, {"frame", "x"}}).error);

    // Input goes as an envelope of grant and frame; the host hears when input is cut short.
    before = host.events.size();
    const std::string input = R"({"key":{"key":"a","modifiers":[]}})";
    EXPECT_EQ(viewer.value("sendGuestInput", 4, {{"grant", grant}, {"input", input}, {"legacyInput", input}}), "sent");
    const auto envelope = json::parse(text(waitForNew(host, "guestInput", before), "value"));
    // The input travels as a text inside the envelope, not as nested JSON. `legacyInput` was given
    // as well, and the envelope must not contain it.
    EXPECT_EQ(envelope, (json{{"grant", grant}, {"input", input}}));
    // 1025 characters are too many, and that has an error key of its own; a bad grant is refused
    // too.
    EXPECT_EQ(viewer.call("sendGuestInput", 4, {{"grant", grant}, {"input", std::string(1025, 'x')}}).error,
              "control.input.too.long");
    EXPECT_TRUE(viewer.call("sendGuestInput", 4, {{"grant", "x"}, {"input", input}}).error);
    before = host.events.size();
    // Closing under a grant tells the host that input was cut short and names the grant, in upper
    // case. The close after it, without a grant, simply succeeds.
    viewer.value("closeGuestControlChannel", 4, {{"grant", lower}});
    EXPECT_EQ(text(waitForNew(host, "guestInputInterrupted", before), "value"), grant);
    EXPECT_EQ(viewer.value("closeGuestControlChannel", 4), "");
}

// Each typed screen call answers as the named call it stands for and raises the same event at the peer;
// what the named call refuses, the typed one refuses with the same error.
TEST_P(ScreenMedia, TypedScreenCallsAnswerAndReachThePeerAsTheirNamedCalls) {
    connectWithMedia(4);
    Probe& from = a;
    Probe& to = b;
    const std::string grant = "5b2c9d14-7e3a-4f60-8c1b-9a0d2e4f6b37";  // read in either case
    const std::string screen = "0f8e4a52-3c1d-4b7e-9a6f-2d5c8b1e7a90";
    using namespace requests;
    // Each row is a typed call and the event it should raise. Invalid values stand beside valid
    // ones of the same kind, such as a quality of 65 characters or a clipboard frame of 60 * 1024
    // + 1 = 61441 bytes.
    const struct {
        Request request;
        const char* event;  // raised at the peer; nullptr: the call is refused, or tells the peer nothing
    } rows[] = {
        {RequestKeyframe{}, "guestVideoKeyframeRequested"},
        {ResetVideo{}, "guestVideoReset"},
        {PauseVideo{true}, "guestVideoViewerPaused"},
        {PauseVideo{false}, "guestVideoViewerPaused"},
        {RequestCodec{"hevc"}, "guestVideoCodecRequested"},
        {RequestCodec{"vp8"}, nullptr},
        {RequestQuality{"high"}, "guestVideoQualityRequested"},
        {RequestQuality{""}, nullptr},
        {RequestQuality{std::string(65, 'q')}, nullptr},
        {RequestViewport{"1000x700"}, "guestVideoViewportRequested"},
        {RequestViewport{"10000x7000"}, nullptr},
        {RequestAudio{true, 3}, "guestScreenAudioRequested"},
        {RequestAudio{false, 0}, nullptr},
        {ReportAudioUnavailable{0}, "guestScreenAudioUnavailable"},
        {ReportAudioUnavailable{-1}, nullptr},
        {RequestMicrophone{true, 2}, "guestScreenMicrophoneRequest"},
        {RequestMicrophone{true, 0}, nullptr},
        {AcceptMicrophone{true, 2, std::nullopt}, "guestScreenMicrophoneAccepted"},
        {AcceptMicrophone{false, 2, "permission"}, "guestScreenMicrophoneUnavailable"},
        {AcceptMicrophone{false, 2, "whatever"}, "guestScreenMicrophoneUnavailable"},  // an unknown reason: none
        {AcceptMicrophone{false, 0, std::nullopt}, nullptr},
        {OpenClipboard{grant, 7}, "guestClipboardOpened"},
        {OpenClipboard{"none", 7}, nullptr},
        {OpenClipboard{grant, 0}, nullptr},
        {SendClipboardFrame{grant, 7, "{\"text\":\"hi\"}"}, "guestClipboardFrame"},
        {SendClipboardFrame{grant, 7, ""}, nullptr},
        {SendClipboardFrame{grant, 7, std::string(60 * 1024 + 1, 'x')}, nullptr},
        {CloseClipboard{grant, 7}, "guestClipboardClosed"},
        {CloseClipboard{grant, -1}, nullptr},
        {SetControlGrant{grant, true, true}, "guestControlGrant"},
        {SetControlGrant{grant, false, false, false, true}, "guestControlGrant"},
        {SetControlGrant{"", true, true}, "guestControlGrant"},
        {SetControlGrant{"later"}, nullptr},
        {SendInput{grant, R"({"key":{"key":"a","modifiers":[]}})", "{}"}, "guestInput"},
        {SendInput{grant, std::string(1025, 'x'), std::nullopt}, nullptr},
        {SendInput{"x", "{}", std::nullopt}, nullptr},
        {CloseControl{grant}, "guestInputInterrupted"},
        {CloseControl{}, nullptr},
        // Last: the registered screen it opens scopes what follows.
        {OpenRegisteredScreen{"not-a-screen", grant, "high", ""}, nullptr},
        {OpenRegisteredScreen{screen, grant, "high", "vp8"}, nullptr},
        {OpenRegisteredScreen{screen, grant, "high", "hevc"}, "registeredScreenRequested"},
    };
    for (const auto& row : rows) {
        // The named form is derived from the typed one, so the table needs no second column and
        // the derivation is tested along with the calls.
        const auto [method, options] = TransportPage::namedCall(row.request);
        const auto before = to.events.size();
        // The request is made twice, first typed and then by name, so a call that reaches the peer
        // raises its event two times.
        const auto typed = from.request(row.request, 4);
        const auto named = from.call(method, 4, options);
        EXPECT_EQ(typed.value, named.value) << method;
        EXPECT_EQ(typed.error, named.error) << method;
        // Rows with an event must succeed. Rows without one are judged by the comparison above:
        // both forms give the same value and the same error.
        EXPECT_EQ(!typed.error && row.event, row.event != nullptr) << method << ": " << typed.error.value_or("");
        if (!row.event) continue;
        std::vector<PageBody> raised;
        ASSERT_TRUE(runUntil([&] {
            // Rebuilt on each pass, because the condition runs many times over the same events.
            raised.clear();
            for (std::size_t i = before; i < to.events.size(); ++i)
                if (text(to.events[i], "event") == row.event) raised.push_back(to.events[i]);
            return raised.size() == 2;
        })) << method;
        // The whole bodies are compared, token and further keys included, not just the values.
        EXPECT_EQ(raised[0], raised[1]) << method;
    }
}

// A registered screen names the microphone and clipboard events it carries.
TEST_P(ScreenMedia, TheRegisteredScreenNamesItsMicrophoneAndClipboardEvents) {
    connectWithMedia(6);
    Probe& viewer = a;
    Probe& host = b;
    const std::string id = "0F8E4A52-3C1D-4B7E-9A6F-2D5C8B1E7A90", grant = "5B2C9D14-7E3A-4F60-8C1B-9A0D2E4F6B37";
    // A single attempt is enough here: connectWithMedia has already waited for the channels.
    viewer.value("openRegisteredScreen", 6, {{"id", id}, {"grant", grant}, {"quality", "high"}});
    host.value("acceptRegisteredScreen", 6, {{"id", id}});
    auto before = host.events.size();
    // The grant has the form of an identifier but does not name the screen, so the call is
    // refused; the same call with the screen's own identifier goes through.
    EXPECT_TRUE(viewer.call("requestScreenMicrophone", 6, {{"enabled", "1"}, {"revision", "1"}}, grant).error);
    EXPECT_FALSE(viewer.call("requestScreenMicrophone", 6, {{"enabled", "1"}, {"revision", "1"}}, id).error);
    EXPECT_EQ(text(waitForNew(host, "guestScreenMicrophoneRequest", before), "screenID"), id);
    before = viewer.events.size();
    // The host gives no scope with this call, and still the viewer's event names the screen: the
    // name comes from the registered screen of the connection.
    host.value("openClipboard", 6, {{"grant", grant}, {"revision", "1"}});
    EXPECT_EQ(text(waitForNew(viewer, "guestClipboardOpened", before), "screenID"), id);
}

}  // namespace
}  // namespace vexa::transport
